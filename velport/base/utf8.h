// UTF-8 decoding and the printable test shared by quoting and scanning.
// Internal to the base layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velport::utf8 {

// Decodes the sequence at s[i] and sets *len to its length. An invalid,
// overlong, surrogate or truncated sequence gives nullopt with *len = 1, so
// that a caller steps over exactly one bad byte.
inline std::optional<char32_t> DecodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  *len = n;
  return cp;
}

// Letters, marks, numbers, punctuation and symbols, and the ASCII blank;
// every other space, control, format, private-use and unassigned code point
// is not printable.
bool IsPrint(char32_t r);

}  // namespace velport::utf8
