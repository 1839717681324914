#include "velport/http/internal/conn/tls_handshake.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "velport/http/internal/transport/tls_context.h"
#include "velport/http/internal/transport/tls_transport.h"

namespace velport::http::internal {

namespace {

class TlsHandshake final : public Stage {
 public:
  using Stage::Stage;

 private:
  bool Begin() override {
    PlainTransport* plain = Plain();
    if (!plain) return false;
    // The certificates current now, for the whole of this connection.
    std::shared_ptr<const TlsContext::State> state = TlsContextAccess::Current(*pipeline_->Tls());
    SSL* ssl = SSL_new(state->Default());
    if (!ssl) return false;
    // The same descriptor, now under TLS, with the bytes read before it.
    std::string early = plain->TakeUnread();
    Transport::Detached d = plain->Detach();
    auto tls = std::make_unique<TlsTransport>(d.fd, ssl, std::move(early));
    tls->OnClose(std::move(d.onClose));
    tls->Keep(std::move(state));
    tls_ = tls.get();
    a_.transport = std::move(tls);
    return true;
  }

  void Step() override {
    std::string reason;
    const IoResult r = tls_->Handshake(reason);
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return;
    if (r.status != IoStatus::Ok) {
      // A handshake cut short by the server's own hard close is no client's fault.
      return Fail(Aborted() ? std::string() : fmt::format("http: TLS handshake error from {}: {}", a_.peer, reason));
    }
    if (NegotiatedProtocol(tls_->Native()).substr(0, 2) == "h2") a_.protocol = "h2";
    tls_->SetTls(DescribeTls(tls_->Native()));
    Pass();
  }

  TlsTransport* tls_ = nullptr;
};

}  // namespace

std::function<void()> StartTlsHandshake(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                        EventLoop& loop, Accepted&& a) {
  return Stage::Make<TlsHandshake>(pipeline, next, loop, std::move(a));
}

}  // namespace velport::http::internal
