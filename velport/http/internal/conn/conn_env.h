// ConnEnv: what a connection needs from the server that accepted it, and
// no more: its options, handler and log, the registry that Shutdown and
// Close walk, whether the server is stopping, and where to say that a
// descriptor closed, and the context every handler's request context
// descends from. The server's internals (server/server_impl.h) are
// one; connections know only this.
//
// Threads: the options, handler and log are set before the first
// connection and only read after; the registry and the rate limit lock
// themselves; shuttingDown is atomic; ConnectionClosed may be called from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "velport/base/context.h"

#include "velport/http/handler.h"
#include "velport/http/internal/conn/conn_registry.h"
#include "velport/http/internal/log/server_log.h"
#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/options.h"

namespace velport::http::internal {

struct ConnEnv {
  ConnEnv(HandlerPtr h, const ServerOptions& o) : ConnEnv(std::move(h), o, Context::WithCancel(Context::Background())) {}
  virtual ~ConnEnv() = default;
  ConnEnv(const ConnEnv&) = delete;
  ConnEnv& operator=(const ConnEnv&) = delete;

  // Read when the first Serve starts the loops.
  ServerOptions options;
  HandlerPtr handler;  // never null

  // Outlives what the server destroys first (its loops): connections that
  // the loops still hold when they go leave the registry on their way out.
  ConnRegistry conns;
  // Set once by Shutdown or Close; connections then keep nothing alive.
  std::atomic<bool> shuttingDown{false};
  // The parent of every request's context: cancelled once the server
  // gives up on its handlers (a Shutdown past its deadline, or Close), so
  // that those still running, and any that start after, see it. One for
  // the server: a request whose handler never asks for its context never
  // touches it.
  const Context handlers;
  const Context::CancelFunc cancelHandlers;

  // The server's own messages, and the limit on the ones a client can
  // cause once per connection (a failed stage: PROXY header, TLS).
  std::shared_ptr<const ServerLog> log;
  RateLimit handshakeLogLimit;
  // Tells the hook of a response the server sent by itself.
  void Replied(const ServerReply& r) const {
    if (options.OnServerReply) options.OnServerReply(r);
  }

  // A connection's descriptor closed (for MaxConnections).
  virtual void ConnectionClosed() noexcept = 0;

 private:
  ConnEnv(HandlerPtr h, const ServerOptions& o, std::pair<Context, Context::CancelFunc> handlerCtx)
      : options(o),
        handler(std::move(h)),
        handlers(std::move(handlerCtx.first)),
        cancelHandlers(std::move(handlerCtx.second)),
        log(std::make_shared<const ServerLog>(o.ErrorLog)) {}
};

// Starts serving one accepted descriptor (non-blocking, close-on-exec,
// owned by the starter from then on) on `loop`.
using ConnStarter = std::function<void(EventLoop& loop, int fd)>;

}  // namespace velport::http::internal
