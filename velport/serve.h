// Serving HTTP on an address given as one text.
//
//   auto [ctx, err] = velport::Serve("unix?path=/run/web.sock&mode=660");
//   if (err) { ... }
//   ... ctx->Addr() ...
//   ctx->Shutdown(velport::Context::Background());
//
// Threads: Serve and ServeTLS may be called from any thread; each serves
// on a detached thread of its own (the idle path adds one that watches for
// idleness), and the Server's event loops run the connections. A
// ServerCtx may be used from any thread (Wait and Shutdown from any
// number at once), subject to its single-result rule below.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velport/address.h"
#include "velport/base/chan.h"
#include "velport/base/context.h"
#include "velport/http/options.h"
#include "velport/http/server.h"
#include "velport/idle/idle.h"

namespace velport {

namespace internal {
struct ServeTasks;
struct ServeAccess;
}  // namespace internal

// One running server. Its fields are written before Serve returns and never
// change, so any thread may read them. The serving result is delivered
// once, on Done. Wait and Shutdown take it through the context, so any
// number of them, on any threads, all return the same result. Receiving
// from Done yourself takes it away from them: a program either receives
// from Done or calls Wait/Shutdown, not both. Until someone takes it the
// serving thread stays blocked handing it over.
struct ServerCtx {
  // Which kind of address was served: TCP, Unix socket or activation.
  velport::AddressType AddressType = velport::AddressType::Unknown;
  // The listener being served; closed once serving ends.
  net::ListenerPtr Listener;
  // The server; use it directly for Close or for Shutdown without taking
  // the result (Wait still waits for such a Shutdown).
  std::shared_ptr<http::Server> Server;
  // Only on the idle path (an activation address with idle_timeout).
  idle::IdlerPtr Idler;
  // Delivers the serving result once: "http: Server closed" after a
  // graceful shutdown or Close, the failure that ended accepting, or (idle
  // path) the idle shutdown's result, normally success, once that shutdown
  // is over. Receive-only: the library keeps the sending side.
  RecvChan<Error> Done;
  // The parsed "unix?..." address; only for AddressType UnixSocket.
  std::shared_ptr<velport::UnixSocketConfig> UnixSocketConfig;
  // The parsed "sysd?..." address; only for AddressType SystemdFD.
  std::shared_ptr<velport::SysdConfig> SysdConfig;

  // The listener's local address ("127.0.0.1:8080", a socket path); still
  // the same text after serving ends. Any thread.
  std::string Addr() const;
  // Shuts the server down gracefully under `ctx` (stops accepting, closes
  // idle connections, waits for requests in progress), then takes the
  // serving result and returns it. If the shutdown itself fails (the
  // listener's close, or `ctx` ended first), returns that error without
  // taking the result, which stays for Wait or Done. As with Wait, the
  // serving threads have let go of the context when it returns the result.
  // Any thread but the server's own handlers.
  Error Shutdown(const Context& ctx);
  // Blocks until the server has stopped, and returns the serving result
  // (the value of Done). Stopped means: serving has ended and, when a
  // shutdown is in progress (a Shutdown on this context or on Server, or
  // the idle shutdown), that shutdown has finished: its connections are
  // gone, or its context ended. So a program that returns or exits once
  // Wait returns drops no request that the server had read, however it
  // started the shutdown (a signal thread calling Shutdown, say). By then
  // the library's serving threads have also let go of the context, so a
  // program may return from main right away. Any thread but the server's
  // own handlers.
  Error Wait();

 private:
  // Receives the result from Done once; later and concurrent callers get
  // the same value.
  Error TakeResult();

  std::mutex resultMu_;
  std::condition_variable resultTaken_;
  bool takingResult_ = false;
  bool resultTakenFlag_ = false;
  Error result_;
  // The serving threads that still hold the context or the library's
  // state; Wait and Shutdown let them finish, so that a program may return
  // from main (and so destroy the library's statics) right after either.
  std::shared_ptr<internal::ServeTasks> tasks_;
  friend struct internal::ServeAccess;
};

// What Serve and ServeTLS return: a running server's context and no error,
// or no context and the error.
struct ServeResult {
  std::shared_ptr<ServerCtx> ctx;
  Error err;
};

// Opens the listener for `addr` and serves `h` (null: the default router)
// on it with plain HTTP, on threads of its own; returns at once. On failure:
// no context and the listener's or address's error, unchanged. Failures
// after that arrive on Done.
ServeResult Serve(std::string_view addr, http::HandlerPtr h = nullptr);
// As Serve, with the server's options (threads, time limits, limits, log
// hooks; velport/http/options.h).
ServeResult Serve(std::string_view addr, http::HandlerPtr h, const http::ServerOptions& opts);

// As Serve, but HTTPS: HTTP/2 or HTTP/1.1 by ALPN, from a PEM
// certificate-chain file and a PEM key file. Both are read and checked
// before anything else, so that a program learns of a bad pair before it
// says it serves: a file that cannot be read, or a key that does not match
// the certificate, returns no context and that error ("open cert.pem: no
// such file or directory", "tls: private key does not match public key"),
// with no listener opened. An empty `certFile` is refused the same way
// ("velport: ServeTLS needs a certificate file").
ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile);
ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                     const http::ServerOptions& opts);
// As ServeTLS, with certificates already loaded into `tls`
// (velport/http/tls.h: several by server name, client certificates), which
// the caller may Reload while it serves. A null `tls` is refused
// ("velport: ServeTLS needs a TLS context") with no listener opened.
ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::shared_ptr<http::TlsContext> tls,
                     const http::ServerOptions& opts = {});

// "%v" of a context reference: "&{TCP 0xc000 0xc001 <nil> 0xc002 <nil> <nil>}"
// (the address type, then the addresses of Listener, Server, Idler, Done,
// UnixSocketConfig and SysdConfig, "<nil>" for a null one), or "<nil>".
// Any thread.
std::string FormatServerCtx(const std::shared_ptr<ServerCtx>& ctx);

namespace internal {
// Serve with TLS when `certFile` is not empty, plain HTTP otherwise; the
// body of Serve. Unlike ServeTLS it reads the files when serving starts:
// a file that cannot be read, or a key that does not match, arrives on
// Done at once and closes the listener.
// Run passes `options` on.
ServeResult serve(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                  const http::ServerOptions& options = {});
// As serve, with TLS from `tls` when it is not null (loaded, and reloaded,
// by the caller).
ServeResult serveLoaded(std::string_view addr, http::HandlerPtr h, std::shared_ptr<http::TlsContext> tls,
                        const http::ServerOptions& options);
}  // namespace internal

}  // namespace velport
