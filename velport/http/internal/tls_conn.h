// TLS serving: the accept loop's connection starter for HTTPS. Each
// accepted connection does its TLS handshake on its loop, driven by the
// loop's readiness events, then speaks HTTP/2 when ALPN chose "h2",
// HTTP/1.1 otherwise. A failed handshake is logged ("http: TLS handshake
// error from <addr>: <reason>") and costs only that connection.
#pragma once

#include "velport/http/internal/server_impl.h"
#include "velport/http/internal/tls_context.h"

namespace velport::http::internal {

// `srv` outlives every connection it starts.
ConnStarter MakeTlsStarter(Server::Impl& srv, TlsContextPtr tls);

}  // namespace velport::http::internal
