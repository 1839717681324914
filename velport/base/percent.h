// Percent-decoding as URLs use it, shared by request targets and the
// address grammar. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace velport {

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c) noexcept;

// Decodes the %XX escapes of `in` into `out` (replacing its contents), and
// "+" as a blank when `plusIsBlank` (the form encoding of queries). False,
// with `out` unspecified, at a "%" not followed by two hexadecimal digits.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsBlank = false);

}  // namespace velport
