#include "velport/http/internal/conn/proxy_header_stage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velport/http/internal/wire/proxy_header.h"

namespace velport::http::internal {

namespace {

// Most headers are a few dozen bytes (a v2 one with TLVs a few hundred):
// reads this large take them whole, and what comes after them is given
// back to the stream.
constexpr size_t kReadSize = 1024;

class ProxyHeaderStage final : public Stage {
 public:
  using Stage::Stage;

 private:
  bool Begin() override { return (plain_ = Plain()) != nullptr; }

  void Step() override {
    for (;;) {
      const size_t room = std::min(kReadSize, kMaxProxyHeaderBytes - seen_.size());
      const size_t had = seen_.size();
      seen_.resize(had + room);
      const IoResult r = plain_->Read(seen_.data() + had, room);
      seen_.resize(had + (r.status == IoStatus::Ok ? r.n : 0));
      if (r.status == IoStatus::WantRead) return;
      if (r.status != IoStatus::Ok || r.n == 0) {
        // A balancer's health check may connect and leave without a word.
        return Fail(seen_.empty() ? std::string() : Line("connection closed inside the header"));
      }
      const ProxyParseResult p = ParseProxyHeader(seen_);
      if (p.status == ProxyParse::NeedMore) continue;
      if (p.status == ProxyParse::Invalid) return Fail(Line(p.reason));
      if (!p.header.local) a_.peer = p.header.source;
      plain_->Unread(seen_.substr(p.consumed));
      std::string().swap(seen_);
      return Pass();
    }
  }

  std::string Line(std::string_view reason) const {
    return fmt::format("http: PROXY header error from {}: {}", a_.peer, reason);
  }

  PlainTransport* plain_ = nullptr;
  std::string seen_;
};

}  // namespace

std::function<void()> StartProxyHeader(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                       EventLoop& loop, Accepted&& a) {
  return Stage::Make<ProxyHeaderStage>(pipeline, next, loop, std::move(a));
}

}  // namespace velport::http::internal
