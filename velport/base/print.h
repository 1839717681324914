// Printing values the way velport's messages show them.
//
// Pure functions of their arguments: any thread, and none of them fails.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velport {

// A list of texts as "[a b c]": items separated by single blanks, so a list
// of one empty text prints "[]".
std::string FormatList(std::span<const std::string> items);

// A text in double quotes, with backslash escapes for '"', '\\' and every
// character that is not printable (\a \b \f \n \r \t \v; \xNN for the
// other ASCII controls and for each byte that is not valid UTF-8; \uNNNN /
// \UNNNNNNNN for other non-printable code points). Printable UTF-8 stays as
// it is.
std::string Quote(std::string_view s);

// A reference as "%v" prints it inside a record: "0x" and lower-case hex
// digits without leading zeros, or "<nil>" when absent.
std::string FormatPointer(const void* p);

}  // namespace velport
