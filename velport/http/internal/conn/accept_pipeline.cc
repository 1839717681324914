/*
 * Turns an accepted descriptor into a running connection. The starter wraps it in a transport and
 * calls Run at index 0; each step receives the index after its own, with which it can hand the
 * connection on through Run. Past the last step, Protocol picks the HTTP version.
 */
#include "velport/http/internal/conn/accept_pipeline.h"

#include <chrono>
#include <utility>

#include "velport/http/internal/transport/accepted_socket.h"
#include "velport/http/internal/conn/h2_conn.h"
#include "velport/http/internal/conn/preface_sniff.h"
#include "velport/http/internal/conn/proxy_header_stage.h"
#include "velport/http/internal/conn/time_limits.h"
#include "velport/http/internal/conn/tls_handshake.h"
#include "velport/http/internal/conn/http1_conn.h"

namespace velport::http::internal {

AcceptPipeline::AcceptPipeline(ConnEnv& srv, TlsContextPtr tls) : srv_(srv), tls_(std::move(tls)) {
  // In the order the bytes come.
  if (srv_.options.ProxyProtocol) steps_.push_back(&StartProxyHeader);
  if (tls_) steps_.push_back(&StartTlsHandshake);
  if (!tls_ && srv_.options.CleartextHTTP2) steps_.push_back(&StartPrefaceSniff);
}

ConnStarter AcceptPipeline::Starter(ConnEnv& srv, TlsContextPtr tls) {
  // Run calls shared_from_this, so the pipeline must be owned by a shared_ptr.
  std::shared_ptr<const AcceptPipeline> p = std::make_shared<AcceptPipeline>(srv, std::move(tls));
  return [p](EventLoop& loop, int fd) {
    AcceptedSocket s = PrepareAccepted(fd);
    Accepted a;
    auto t = std::make_unique<PlainTransport>(fd);
    ConnEnv& impl = p->Srv();
    t->OnClose([&impl] { impl.ConnectionClosed(); });
    a.transport = std::move(t);
    a.peer = std::move(s.peer);
    // One deadline, counted from accept, travels in `a` through the stages; rounding up keeps a
    // tiny positive limit from becoming zero.
    if (!p->steps_.empty()) {
      const auto limit = HeaderLimit(impl.options);
      if (limit.count() > 0)
        a.deadline = std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::milliseconds>(limit);
    }
    p->Run(0, loop, std::move(a), false);
  };
}

void AcceptPipeline::Run(size_t i, EventLoop& loop, Accepted a, bool onLoop) const {
  // The object is made here, on the calling thread; only `start` is posted. With two steps, i = 2
  // reaches Protocol.
  std::function<void()> start =
      i < steps_.size() ? steps_[i](shared_from_this(), i + 1, loop, std::move(a)) : Protocol(loop, std::move(a));
  if (onLoop) {
    start();
  } else {
    loop.Post(std::move(start));
  }
}

std::function<void()> AcceptPipeline::Protocol(EventLoop& loop, Accepted&& a) const {
  const bool watched = a.watched;
  if (a.protocol == "h2") return NewH2Conn(srv_, loop, std::move(a.transport), std::move(a.peer), watched);
  auto conn = std::make_shared<Http1Conn>(srv_, loop, std::move(a.transport), std::move(a.peer));
  conn->Register();
  // The closure's shared_ptr keeps the connection alive until its start runs.
  return [conn, watched] { conn->Start(watched); };
}

}  // namespace velport::http::internal
