// Percent-encoding of the Location values that the http layer's redirects
// build. Internal to the http layer. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace velport::http::internal {

// Appends `s` with ASCII letters, digits and the bytes in `keep` as they are
// and every other byte as "%XX" (upper-case hex).
void AppendPercentEscaped(std::string_view s, std::string_view keep, std::string& out);

// Appends `s` as it is but for bytes outside ASCII, each written as "%XX",
// so that a raw query can go into a header that stays ASCII. `upperHex`
// picks the case of the hex digits.
void AppendNonASCIIEscaped(std::string_view s, bool upperHex, std::string& out);

}  // namespace velport::http::internal
