#include "velport/http/internal/conn/preface_sniff.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velport::http::internal {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class PrefaceSniff final : public Stage {
 public:
  using Stage::Stage;

 private:
  bool Begin() override { return (plain_ = Plain()) != nullptr; }

  void Step() override {
    while (seen_.size() < kPreface.size()) {
      char buf[kPreface.size()];
      const IoResult r = plain_->Read(buf, kPreface.size() - seen_.size());
      if (r.status == IoStatus::WantRead) return;
      if (r.status != IoStatus::Ok || r.n == 0) {
        // Gone before saying anything: nothing to answer. Bytes that came
        // first still get HTTP/1.x's answer to a cut request.
        if (seen_.empty()) return Fail({});
        break;
      }
      seen_.append(buf, r.n);
      if (kPreface.substr(0, seen_.size()) != seen_) break;
    }
    if (seen_ == kPreface) a_.protocol = "h2";
    plain_->Unread(std::move(seen_));
    Pass();
  }

  PlainTransport* plain_ = nullptr;
  std::string seen_;
};

}  // namespace

std::function<void()> StartPrefaceSniff(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                        EventLoop& loop, Accepted&& a) {
  return Stage::Make<PrefaceSniff>(pipeline, next, loop, std::move(a));
}

}  // namespace velport::http::internal
