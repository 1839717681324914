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
// ServerCtx may be used from any thread, subject to its single-result
// rule below.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velport/address.h"
#include "velport/base/chan.h"
#include "velport/base/context.h"
#include "velport/http/server.h"
#include "velport/idle/idle.h"

namespace velport {

// One running server. Its fields are written before Serve returns and never
// change, so any thread may read them. The serving result is delivered
// once: take it exactly once, by one of receiving from Done, Shutdown or
// Wait. Whoever tries a second time blocks for good, and until someone
// takes it the serving thread stays blocked handing it over.
struct ServerCtx {
  // Which kind of address was served: TCP, Unix socket or activation.
  velport::AddressType AddressType = velport::AddressType::Unknown;
  // The listener being served; closed once serving ends.
  net::ListenerPtr Listener;
  // The server; use it directly for Close or for Shutdown without taking
  // the result.
  std::shared_ptr<http::Server> Server;
  // Only on the idle path (an activation address with idle_timeout).
  idle::IdlerPtr Idler;
  // Delivers the serving result once: "http: Server closed" after a
  // graceful shutdown or Close, the failure that ended accepting (such as
  // a TLS certificate that could not be loaded), or (idle path) the idle
  // shutdown's result, normally success.
  Chan<Error> Done;
  // The parsed "unix?..." address; only for AddressType UnixSocket.
  std::shared_ptr<velport::UnixSocketConfig> UnixSocketConfig;
  // The parsed "sysd?..." address; only for AddressType SystemdFD.
  std::shared_ptr<velport::SysdConfig> SysdConfig;

  // The listener's local address ("127.0.0.1:8080", a socket path); still
  // the same text after serving ends. Any thread.
  std::string Addr() const;
  // Shuts the server down gracefully under `ctx` (stops accepting, closes
  // idle connections, waits for requests in progress), then takes the
  // serving result from Done and returns it. If the shutdown itself fails
  // (the listener's close, or `ctx` ended first), returns that error
  // without taking the result, which stays on Done. Any thread but the
  // server's own handlers, at most once.
  Error Shutdown(const Context& ctx);
  // Blocks until serving ends and returns its result (the value of Done).
  // Any thread; counts as taking the result.
  Error Wait();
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

// As Serve, but HTTPS: HTTP/2 or HTTP/1.1 by ALPN, from a PEM
// certificate-chain file and a PEM key file, both read once when serving
// starts. A file that cannot be read, or a key that does not match the
// certificate, arrives on Done at once and closes the listener. An empty
// `certFile` is refused at once ("velport: ServeTLS needs a certificate
// file"), with no listener opened.
ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile);

// "%v" of a context reference: "&{TCP 0xc000 0xc001 <nil> 0xc002 <nil> <nil>}"
// (the address type, then the addresses of Listener, Server, Idler, Done,
// UnixSocketConfig and SysdConfig, "<nil>" for a null one), or "<nil>".
// Any thread.
std::string FormatServerCtx(const std::shared_ptr<ServerCtx>& ctx);

namespace internal {
// Serve with TLS when `certFile` is not empty, plain HTTP otherwise; the
// body of both Serve and ServeTLS, and of Run, which passes `options` on.
ServeResult serve(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                  const http::ServerOptions& options = {});
}  // namespace internal

}  // namespace velport
