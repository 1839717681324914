// Running a handler: what both protocols' connections do around the call.
// Any thread that runs handlers.
#pragma once

#include <string_view>

#include "velport/http/handler.h"
#include "velport/http/internal/log/server_log.h"

namespace velport::http::internal {

// Runs `h` for `r`, logging what it throws ("http: exception serving
// <remote>: <what>"); true when it threw. A parked handler's stack torn
// down (Fiber::Unwind) goes on through.
bool CallHandler(Handler& h, ResponseWriter& w, Request& r, std::string_view remote, const ServerLog& log);

}  // namespace velport::http::internal
