// Server: serves a Handler on a Listener with HTTP/1.0 and HTTP/1.1,
// persistent connections and pipelining, on a pool of event-loop threads.
// No time limits, a 1 MiB header limit, no body limit; its own messages go
// to the standard logger.
#pragma once

#include <memory>
#include <string>

#include "velport/base/context.h"
#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/net/listener.h"

namespace velport::http {

// What Serve returns after Shutdown or Close: "http: Server closed".
extern const Error ErrServerClosed;

class Server {
 public:
  // `handler` null: the default router.
  explicit Server(HandlerPtr handler);
  // Closes the listener and every connection, then joins the threads.
  // Must not run on one of the server's own threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `ln` until Shutdown or Close (then ErrServerClosed) or a
  // permanent accept failure (then that error). Temporary accept failures
  // are logged and retried with a back-off. When Serve returns the
  // listener has been closed. Blocks the calling thread; call once.
  Error Serve(net::ListenerPtr ln);

  // Graceful shutdown: closes the listener at once, closes idle
  // connections, lets requests in progress finish (without keep-alive
  // after them) and returns when none is left. Returns the listener's
  // close error, or ctx's error if it ends first (connections then stay
  // until Close). Safe from any thread, concurrently with Serve.
  Error Shutdown(const Context& ctx);

  // Hard close: the listener and every connection at once.
  Error Close();

  // Number of event-loop threads; default: the processors the process may
  // run on (its CPU affinity), at least 2. Set before Serve.
  void SetThreads(int n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velport::http
