// AcceptPipeline: what happens to each connection a listener accepts, as a
// short chain of steps made once per serve from its options:
//
//   [PROXY header] -> [TLS handshake] -> [HTTP/2 preface?] -> HTTP/1.x or HTTP/2
//
// Each bracketed step is a Stage (stage.h), present only when the serve
// asks for it: the PROXY header with ServerOptions::ProxyProtocol, TLS on
// ServeTLS, the preface check on plain listeners with
// ServerOptions::CleartextHTTP2 (on TLS, ALPN chooses). A connection that
// needs no stage goes straight to HTTP/1.x, as cheaply as before stages
// existed. A new stage is a file of its own and one line in the
// constructor's list: a Stage subclass when it reads or waits, or a plain
// Step when it only decides (a limit on new connections a second, say,
// which refuses a connection by dropping `a`, or passes it on with Run).
//
// Threads: Starter's function runs on the accept thread; the steps run on
// the connection's loop. The pipeline is immutable once made and shared
// by the connections it started.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "velport/http/internal/conn/stage.h"
#include "velport/http/internal/conn/conn_env.h"
#include "velport/http/internal/transport/tls_context.h"

namespace velport::http::internal {

class AcceptPipeline : public std::enable_shared_from_this<AcceptPipeline> {
 public:
  // Makes a step's connection object for `a` (registered from then on) and
  // returns what starts it on the loop. A step may carry state of its own
  // for the serve (a counter, a table), shared by the connections it sees
  // on every loop: it guards that state itself.
  using Step = std::function<std::function<void()>(const std::shared_ptr<const AcceptPipeline>& pipeline,
                                                   size_t next, EventLoop& loop, Accepted&& a)>;

  // `tls`: null for a plain listener. `srv` outlives every connection.
  static ConnStarter Starter(ConnEnv& srv, TlsContextPtr tls);

  AcceptPipeline(ConnEnv& srv, TlsContextPtr tls);

  // Goes on with step `i` for `a`: the stage at `i`, or past the last one
  // the protocol `a` chose. `onLoop`: called from the loop's thread, so
  // the step starts at once rather than by a post.
  void Run(size_t i, EventLoop& loop, Accepted a, bool onLoop) const;

  ConnEnv& Srv() const noexcept { return srv_; }
  const TlsContextPtr& Tls() const noexcept { return tls_; }

 private:
  std::function<void()> Protocol(EventLoop& loop, Accepted&& a) const;

  ConnEnv& srv_;
  const TlsContextPtr tls_;
  std::vector<Step> steps_;
};

}  // namespace velport::http::internal
