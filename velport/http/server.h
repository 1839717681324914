// Server: serves a Handler on a Listener with HTTP/1.0 and HTTP/1.1,
// persistent connections and pipelining, on a pool of event-loop threads.
// No time limits, a 1 MiB header limit, no body limit; its own messages go
// to the standard logger.
//
// Threads: Serve's caller becomes that listener's accept thread; each
// event-loop thread runs the connections handed to it, and a handler runs
// on its connection's loop, so handlers run concurrently across loops. New
// connections go to loops that are not inside a handler when there is one.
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
  // listener has been closed; after Shutdown, Serve returns as soon as that
  // is done, while Shutdown still waits for the connections. Blocks the
  // calling thread; several listeners may be served at once, each by its
  // own call. After Shutdown or Close it closes `ln` and returns at once.
  Error Serve(net::ListenerPtr ln);

  // Serves HTTPS on `ln` as Serve does, offering HTTP/2 and HTTP/1.1 by
  // ALPN, with the PEM certificate chain in `certFile` and the key in
  // `keyFile`, read once before anything is accepted; a loading error is
  // returned at once.
  Error ServeTLS(net::ListenerPtr ln, std::string certFile, std::string keyFile);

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

  // The server's internals, shared by its transports; not for users.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velport::http
