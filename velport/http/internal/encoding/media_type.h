// Matching a response's Content-Type against the patterns of
// CompressOptions::Types.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velport::http::internal {

// Whether the media type of `contentType` (its parameters dropped,
// blanks trimmed) matches one of `patterns`, case-insensitively: "a/b"
// exactly, "a/*" any subtype of a, "*+x" any type whose subtype ends in
// "+x". An empty or malformed type matches nothing.
bool MediaTypeMatches(std::string_view contentType, const std::vector<std::string>& patterns) noexcept;

}  // namespace velport::http::internal
