// Request IDs: one text per request, for following it through logs and
// services. RequestID wraps a handler so that every request has one, in
// its own header and the response's:
//
//   auto h = RequestID(AccessLog(mux, {.Format = AccessLogFormat::JSON}));
//
// The ID comes from the request's header (default "X-Request-ID") when it
// is there once and acceptable: 1 to 128 bytes of token characters
// (letters, digits and !#$%&'*+-.^_`|~, as RFC 9110 allows in a token).
// Anything else (too long, a blank, a control byte, a quote, a second
// field) is dropped, never echoed, and a new ID generated in its place:
// 32 lower-case hex digits, 128 random bits. The ID is set on the
// request's header, where the handlers inside and an access log inside
// (AccessLog wrapped by RequestID) see it, and on the response's header.
//
// Generating costs no system call: each thread seeds a generator of its
// own from the system's random source once, and every ID is drawn from it
// in one go, between two of the handler's waits (see handler.h).
//
// Threads: the handler from RequestID may be called from any number of
// server threads at once; NewRequestID and ValidRequestID from any thread.
#pragma once

#include <string>
#include <string_view>

#include "velport/http/handler.h"

namespace velport::http {

struct RequestIDOptions {
  // The request and response header that carries the ID.
  std::string Header = "X-Request-ID";
  // Ignore the client's ID and always make a new one. Off by default: the
  // usual place of a service is behind a proxy or balancer that sets the
  // ID (so that its lines and the service's share one), and an accepted
  // ID is only ever a correlation key, checked so that it cannot break a
  // log line or a header. A server that clients reach directly turns it
  // on, so that nobody can give their requests another request's ID.
  bool IgnoreIncoming = false;
};

// Whether `id` may be taken from a request as its ID (see above).
bool ValidRequestID(std::string_view id) noexcept;

// A new ID: 32 lower-case hex digits of 128 random bits.
std::string NewRequestID();

// A handler that gives each request its ID, as described above, then
// serves it with `handler`. A null `handler` throws std::invalid_argument
// ("http: nil handler"), an empty or malformed header name too ("http:
// invalid request ID header").
HandlerPtr RequestID(HandlerPtr handler, RequestIDOptions options = {});

}  // namespace velport::http
