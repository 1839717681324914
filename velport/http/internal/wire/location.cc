/*
 * Percent-encodes text byte by byte, appending to the caller's string without clearing it. One
 * function escapes everything outside an allowed set, the other only bytes from 0x80 up, and both
 * write escapes through the same helper.
 */
#include "velport/http/internal/wire/location.h"

namespace velport::http::internal {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(unsigned char c, const char* hex, std::string& out) {
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

void AppendPercentEscaped(std::string_view s, std::string_view keep, std::string& out) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A '%' is escaped too unless `keep` has it: "%20" becomes "%2520".
    const bool asIs = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      keep.find(ch) != std::string_view::npos;
    if (asIs) {
      out.push_back(ch);
    } else {
      AppendHexByte(c, kUpperHex, out);
    }
  }
}

void AppendNonASCIIEscaped(std::string_view s, bool upperHex, std::string& out) {
  const char* hex = upperHex ? kUpperHex : kLowerHex;
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      AppendHexByte(c, hex, out);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace velport::http::internal
