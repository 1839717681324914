// The value syntaxes shared by address options and the activation
// environment. Every parser accepts exactly its syntax and reports a failure
// with a message that names the parse and quotes the input. Pure functions:
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "velport/base/result.h"

namespace velport {

// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false",
// "False". Else `ParseBool: parsing "yes": invalid syntax`, with false.
Result<bool> ParseBool(std::string_view s);

// Optional sign, one or more decimal digits, nothing else; must fit int64.
// Else `ParseInt: parsing "abc": invalid syntax` (with 0) or
// `ParseInt: parsing "99999999999999999999": value out of range` (with the
// int64 limit of that sign).
Result<int64_t> ParseInt(std::string_view s);

// Optional sign, then "0" or numbers with units (ns, us, µs, μs, ms, s, m,
// h), such as "1h30m" or ".5s"; the total must fit int64 nanoseconds. Else
// `ParseDuration: invalid duration "…"`, `ParseDuration: missing unit in
// duration "5"` or `ParseDuration: unknown unit "x" in duration "5x"`; these
// quotes show every byte outside printable ASCII as \xNN. The value is 0 on
// failure.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Scans one unsigned octal integer that fits 32 bits, as a file mode:
// leading white space (the Unicode spaces included) skipped, a line feed
// there is "unexpected newline", nothing left is "EOF", a non-digit is
// "expected integer"; the longest run of 0-7 is read and what follows is
// ignored. Beyond 64 bits: `ParseUint: parsing "…": value out of range`;
// beyond 32 bits: "unsigned integer overflow on token <digits>". The value
// is 0 on failure.
Result<uint32_t> ScanOctalMode(std::string_view s);

// A duration in the short form the logs use: "5ms", "1s", "1.5s", "2m0s",
// "1h0m0s", "0s", "1µs", "-250ns"; ParseDuration reads it back.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velport
