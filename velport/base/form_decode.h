// Decoding of the form encoding that URL queries and form bodies use:
// "a=1&b=x+y&c=%2F". Shared by the address grammar and the HTTP request
// helpers. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velport {

using FormPair = std::pair<std::string, std::string>;

// Appends the decoded pairs of `raw` to `out`, in their order. Pairs are
// split at "&" and then at the first "="; a pair without "=" has an empty
// value. "+" is a blank and %XX the byte XX. Empty pairs, pairs holding
// ";" and pairs with a "%" not followed by two hexadecimal digits are
// dropped silently.
void DecodeForm(std::string_view raw, std::vector<FormPair>& out);

}  // namespace velport
