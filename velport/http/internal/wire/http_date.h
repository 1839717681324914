// HTTP dates (Date, Last-Modified, If-Modified-Since, If-Range): reading
// them, writing them, and the current one. Internal to the http layer.
// Any thread.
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

// Formats `unixSeconds` as an IMF-fixdate into `out` (29 bytes, no NUL).
void FormatHttpDate(int64_t unixSeconds, char out[29]) noexcept;

// The current time as an IMF-fixdate ("Tue, 22 Dec 2026 15:04:05 GMT"),
// formatted at most once a second per thread.
std::string_view HttpDateNow() noexcept;

}  // namespace velport::http::internal
