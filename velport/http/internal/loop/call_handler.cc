/*
 * Calls a handler and turns its exceptions into a log line and a result the caller can test.
 */
#include "velport/http/internal/loop/call_handler.h"

#include <exception>

#include "velport/http/internal/loop/fiber.h"

namespace velport::http::internal {

bool CallHandler(Handler& h, ResponseWriter& w, Request& r, std::string_view remote, const ServerLog& log) {
  try {
    h.ServeHTTP(w, r);
    return false;
  } catch (const Fiber::Unwind&) {
    // Must come before the other clauses: catch (...) would otherwise swallow it and end the
    // unwinding here.
    throw;  // a parked handler's stack being torn down
  } catch (const std::exception& e) {
    log.Printf("http: exception serving {}: {}", remote, e.what());
  } catch (...) {
    log.Printf("http: exception serving {}: unknown exception", remote);
  }
  return true;
}

}  // namespace velport::http::internal
