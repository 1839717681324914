// UTF-8 decoding and the printable test shared by quoting and scanning,
// and the piecewise check of WebSocket text.
// Internal to the library.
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

// Checks UTF-8 that comes in pieces split anywhere, such as the
// fragments of a message: Feed fails at the first byte that no valid text
// can have there (an overlong form, a surrogate, past U+10FFFF), without
// waiting for the sequence to end; Complete says whether the text ends on
// a whole character. A plain value: one thread at a time.
class Validator {
 public:
  bool Feed(std::string_view s) noexcept {
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (need_ == 0) {
        if (b < 0x80) continue;
        lo_ = 0x80, hi_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2;
          if (b == 0xE0) lo_ = 0xA0;  // overlong below U+0800
          if (b == 0xED) hi_ = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3;
          if (b == 0xF0) lo_ = 0x90;  // overlong below U+10000
          if (b == 0xF4) hi_ = 0x8F;  // past U+10FFFF
        } else {
          return false;
        }
      } else {
        if (b < lo_ || b > hi_) return false;
        --need_;
        lo_ = 0x80, hi_ = 0xBF;
      }
    }
    return true;
  }
  bool Complete() const noexcept { return need_ == 0; }
  void Reset() noexcept { need_ = 0; }

 private:
  int need_ = 0;  // continuation bytes still to come
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range the next one must be in
};

// Letters, marks, numbers, punctuation and symbols, and the ASCII blank;
// every other space, control, format, private-use and unassigned code point
// is not printable.
bool IsPrint(char32_t r);

}  // namespace velport::utf8
