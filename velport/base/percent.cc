/*
 * Decodes in one pass: a scan finds the first character that needs decoding, and the text is
 * rebuilt byte by byte only from there.
 */
#include "velport/base/percent.h"

namespace velport {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out, bool plusIsBlank) {
  // `in` must not view `out`, which is emptied before `in` is read.
  out.clear();
  // Most texts have nothing to decode: one copy, not a push a char.
  size_t i = 0;
  while (i < in.size() && in[i] != '%' && !(plusIsBlank && in[i] == '+')) ++i;
  if (i == in.size()) {
    out.assign(in);
    return true;
  }
  out.reserve(in.size());
  out.assign(in.substr(0, i));
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) return false;
      const int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. Output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c == '+' && plusIsBlank ? ' ' : c);
    }
  }
  return true;
}

}  // namespace velport
