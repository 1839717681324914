/*
 * Builds the texts that messages show for lists, strings and pointers. Quoting copies printable
 * ASCII in runs and sends each other character through the UTF-8 decoder, whose length of 1 for a
 * bad byte keeps the loop moving.
 */
#include "velport/base/print.h"

#include <fmt/format.h>

#include <cstdint>

#include "velport/base/utf8.h"

namespace velport {

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

const char* NamedEscape(char32_t c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

// Goes from the highest nibble down: 0x7F with 2 digits shifts by 4, then 0, and gives "7f". Bits
// above `digits` nibbles are lost.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // The common case: a run of printable ASCII goes over in one piece.
    size_t plain = i;
    // Bytes from 0x80 up end the run whether char is signed (they are negative) or unsigned.
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t len;
    const std::optional<char32_t> r = utf8::DecodeRune(s, i, &len);
    if (!r) {  // not UTF-8: this one byte
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (*r == '"' || *r == '\\') {
      out += '\\';
      out += static_cast<char>(*r);
    } else if (utf8::IsPrint(*r)) {
      out.append(s.substr(i, len));
    } else if (const char* named = NamedEscape(*r)) {
      out += named;
    } else if (*r < ' ' || *r == 0x7F) {
      out += "\\x";
      AppendHex(out, *r, 2);
    } else if (*r < 0x10000) {
      out += "\\u";
      AppendHex(out, *r, 4);
    } else {
      out += "\\U";
      AppendHex(out, *r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatPointer(const void* p) {
  if (!p) return "<nil>";
  return fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(p));
}

}  // namespace velport
