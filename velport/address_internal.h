// Pieces of the address grammar shared by the address forms; not installed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velport/address.h"

namespace velport::internal {

// A decoded query: each key with its values in the order of their pairs;
// keys in the order of their first pair, which is also the order the option
// walks visit them in (any order would do; this one is reproducible).
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct ReadAddressResult {
  bool readable = false;   // false: the text is a TCP address
  std::string pathWord;    // percent-decoded
  std::string rawQuery;    // after the first "?", before the first "#"
};

// Reads `addr` as a URI reference, as far as the forms need: unreadable
// (a control byte before the fragment, or a broken "%" escape in the path
// word or the fragment) means TCP. Never fails otherwise.
ReadAddressResult readAddress(std::string_view addr);

// Decodes a query in the form encoding: pairs split at "&"; empty pairs,
// pairs holding ";" and pairs with a broken escape are dropped silently;
// "+" is a blank.
QueryValues decodeQuery(std::string_view rawQuery);

// The option walks of the two forms, final check included. A key with more
// than one value ends the walk before its name is looked at. `addr` is the
// whole address, quoted by the missing-path message.
Error walkUnixOptions(const QueryValues& query, std::string_view addr, UnixSocketConfig& cfg);
Error walkSysdOptions(const QueryValues& query, SysdConfig& cfg);

}  // namespace velport::internal
