// Serving HTTP on an address given as one text.
//
//   auto [ctx, err] = velport::Serve("unix?path=/run/web.sock&mode=660");
//   if (err) { ... }
//   ... ctx->Addr() ...
//   ctx->Shutdown(velport::Context::Background());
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

// One running server. Its fields are written before serving starts and never
// change, so any thread may read them. Take the serving result exactly once,
// by one of: receiving from Done, Shutdown, or Wait.
struct ServerCtx {
  velport::AddressType AddressType = velport::AddressType::Unknown;
  net::ListenerPtr Listener;
  std::shared_ptr<http::Server> Server;
  // Only on the idle path (an activation address with idle_timeout).
  idle::IdlerPtr Idler;
  // Delivers the serving result once: "http: Server closed" after a
  // graceful shutdown, the failure that ended accepting, or (idle path) the
  // idle shutdown's result, normally success.
  Chan<Error> Done;
  std::shared_ptr<velport::UnixSocketConfig> UnixSocketConfig;
  std::shared_ptr<velport::SysdConfig> SysdConfig;

  // The listener's local address ("127.0.0.1:8080", a socket path).
  std::string Addr() const;
  // Shuts the server down gracefully under `ctx` (stops accepting, closes
  // idle connections, waits for requests in progress), then takes the
  // serving result from Done and returns it. If the shutdown itself fails
  // (the listener's close, or `ctx` ended first), returns that error at
  // once and leaves the result on Done. Any thread, at most once.
  Error Shutdown(const Context& ctx);
  // Blocks until serving ends and returns its result (the value of Done).
  Error Wait();
};

struct ServeResult {
  std::shared_ptr<ServerCtx> ctx;
  Error err;
};

// Opens the listener for `addr` and serves `h` (null: the default router)
// on it with plain HTTP, on threads of its own; returns at once. On failure:
// no context and the listener's or address's error, unchanged.
ServeResult Serve(std::string_view addr, http::HandlerPtr h = nullptr);

// As Serve, but HTTPS: HTTP/2 or HTTP/1.1 by ALPN, from a PEM
// certificate-chain file and a PEM key file, both read once when serving
// starts. A file that cannot be read, or a key that does not match the
// certificate, arrives on Done at once and closes the listener. An empty
// `certFile` is refused at once ("velport: ServeTLS needs a certificate
// file"), with no listener opened.
ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile);

// "%v" of a context reference: "&{TCP 0xc000 0xc001 <nil> 0xc002 <nil> <nil>}",
// or "<nil>".
std::string FormatServerCtx(const std::shared_ptr<ServerCtx>& ctx);

namespace internal {
// Serve with TLS when `certFile` is not empty.
ServeResult serve(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile);
}  // namespace internal

}  // namespace velport
