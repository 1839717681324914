// Pieces of the address grammar shared by the address forms; not installed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velport/address.h"

namespace velport::internal {

// A decoded query: each key with its values in the order of their pairs;
// keys in the order of their first pair.
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct ReadAddressResult {
  bool readable = false;   // false: the text is a TCP address
  std::string pathWord;    // percent-decoded
  std::string rawQuery;    // after the first "?", before the first "#"
};

ReadAddressResult readAddress(std::string_view addr);
QueryValues decodeQuery(std::string_view rawQuery);

// The option walks of the two forms, final check included. `addr` is the
// whole address, quoted by the missing-path message.
Error walkUnixOptions(const QueryValues& query, std::string_view addr, UnixSocketConfig& cfg);
Error walkSysdOptions(const QueryValues& query, SysdConfig& cfg);

}  // namespace velport::internal
