// Reading of HTTP dates (Last-Modified, If-Modified-Since, If-Range).
// Internal to the http layer. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velport::http::internal {

// The Unix time of an HTTP date in any of the three forms a recipient must
// accept: "Sun, 06 Nov 1994 08:49:37 GMT" (the one servers send), the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
// The weekday is not checked against the date. nullopt for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view s) noexcept;

}  // namespace velport::http::internal
