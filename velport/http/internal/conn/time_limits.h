// The time limits every connection kind takes from the options, with their
// fallbacks written once.
#pragma once

#include <chrono>

#include "velport/http/options.h"

namespace velport::http::internal {

// For a request's head, and for everything before HTTP (a PROXY header,
// the TLS handshake): ReadHeaderTimeout, else ReadTimeout; zero: none.
inline std::chrono::nanoseconds HeaderLimit(const ServerOptions& o) noexcept {
  return o.ReadHeaderTimeout.count() > 0 ? o.ReadHeaderTimeout : o.ReadTimeout;
}

// For a kept-alive connection between requests: IdleTimeout, else
// ReadTimeout; zero: none.
inline std::chrono::nanoseconds IdleLimit(const ServerOptions& o) noexcept {
  return o.IdleTimeout.count() > 0 ? o.IdleTimeout : o.ReadTimeout;
}

}  // namespace velport::http::internal
