/*
 * Converts between text and booleans, integers, durations and octal modes. The parsers gather
 * digits into unsigned magnitudes, check each limit before a value can wrap, and apply the sign
 * last, which is how the lowest int64 stays reachable. Failures come back as an Error that in most
 * cases quotes the input. Formatting a duration runs the other way, filling a buffer from its end
 * because the digits come out lowest first.
 */
#include "velport/base/values.h"

#include <cstddef>
#include <limits>
#include <optional>

#include "velport/base/print.h"
#include "velport/base/utf8.h"

namespace velport {

namespace {

constexpr uint64_t kInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New(std::string(fn) + ": parsing " + Quote(s) + ": invalid syntax");
}

Error RangeError(std::string_view fn, std::string_view s) {
  return Error::New(std::string(fn) + ": parsing " + Quote(s) + ": value out of range");
}

enum class UintStatus { Ok, Syntax, Range };

// Reads decimal or octal digits as uint64. Like the integer parses, stops
// at the first fault: an overflow before a bad character is a range error.
UintStatus ParseUintDigits(std::string_view s, unsigned base, uint64_t* out) {
  if (s.empty()) return UintStatus::Syntax;
  uint64_t n = 0;
  // The smallest n whose product with base no longer fits. For base 10 it is 1844674407370955162,
  // and ten times that is 18446744073709551620, just past the uint64 limit of
  // 18446744073709551615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  for (char c : s) {
    if (c < '0' || c > '9') return UintStatus::Syntax;
    const auto d = static_cast<unsigned>(c - '0');
    if (d >= base) return UintStatus::Syntax;
    if (n >= cutoff) return UintStatus::Range;
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 gives 0,
    // which is below n.
    if (n1 < n) return UintStatus::Range;
    n = n1;
  }
  *out = n;
  return UintStatus::Ok;
}

// Duration errors quote the input with every byte outside printable ASCII
// as \xNN, so a message never carries raw control or multibyte characters.
std::string QuoteDurationText(std::string_view s) {
  // Works on bytes, not code points, so "µ" shows as \xc2\xb5.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("ParseDuration: invalid duration " + QuoteDurationText(orig));
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike but differ in bytes, so both are
  // listed; FormatDuration writes the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first range includes the line feed, so a caller that treats it differently must test for it
// beforehand.
bool IsScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, {}};
  return {false, SyntaxError("ParseBool", s)};
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (ParseUintDigits(digits, 10, &u)) {
    case UintStatus::Syntax:
      return {0, SyntaxError("ParseInt", s)};
    case UintStatus::Range:
      // Digits beyond 64 bits saturate to the limit of the sign, as the narrower int64 checks
      // below do.
      return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
              RangeError("ParseInt", s)};
    case UintStatus::Ok:
      break;
  }
  // The digits were only held to uint64 so far. 9223372036854775808 is 2^63: refused here, yet
  // accepted with a minus sign by the next check.
  if (!neg && u >= kInt64Magnitude) return {std::numeric_limits<int64_t>::max(), RangeError("ParseInt", s)};
  if (neg && u > kInt64Magnitude) return {std::numeric_limits<int64_t>::min(), RangeError("ParseInt", s)};
  if (neg) return {static_cast<int64_t>(0 - u), {}};  // wraps correctly for INT64_MIN
  return {static_cast<int64_t>(u), {}};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  using std::chrono::nanoseconds;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes, while
  // "00" goes on and fails for its missing unit.
  if (s == "0") return {nanoseconds(0), {}};
  if (s.empty()) return {nanoseconds(0), InvalidDuration(orig)};

  // Totals are kept as magnitudes up to 2^63, so "-9223372036854775808ns"
  // is reachable while its positive twin is not.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return {nanoseconds(0), InvalidDuration(orig)};

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Keeps the multiplication from wrapping. 922337203685477580 still passes, and a further 9
      // makes 9223372036854775809, which the check after the addition catches.
      if (whole > kInt64Magnitude / 10) return {nanoseconds(0), InvalidDuration(orig)};
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kInt64Magnitude) return {nanoseconds(0), InvalidDuration(orig)};
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction keeps the digits that fit; the rest only lose precision.
    uint64_t frac = 0;
    // Ten to the number of digits kept in frac: "1.25h" gives frac 25 and scale 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Goes on counting digits after an overflow, so that i spans them all and the unit is read
        // from the right place.
        if (overflow) continue;
        if (frac > (kInt64Magnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kInt64Magnitude) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return {nanoseconds(0), InvalidDuration(orig)};

    // A unit runs up to the next digit or point, so "1h30m" yields "h" first, and "1h-30m" fails
    // on the unknown unit "h-".
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0)
      return {nanoseconds(0),
              Error::New("ParseDuration: missing unit in duration " + QuoteDurationText(orig))};
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const std::optional<uint64_t> unit = UnitNanos(unitText);
    if (!unit) {
      return {nanoseconds(0), Error::New("ParseDuration: unknown unit " + QuoteDurationText(unitText) +
                                         " in duration " + QuoteDurationText(orig))};
    }
    // Dividing the limit instead of multiplying avoids a wrap; for "h" the largest whole part is
    // 2562047.
    if (whole > kInt64Magnitude / *unit) return {nanoseconds(0), InvalidDuration(orig)};
    uint64_t v = whole * *unit;
    // For "1.5s" this adds 5 * (1e9 / 10) = 500000000 to 1000000000. The cast drops anything below
    // a nanosecond, and the sum cannot wrap, as a fraction adds at most about one unit to at most
    // 2^63.
    if (frac > 0) {
      // A double carries the fraction to the nanosecond even for hours.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kInt64Magnitude) return {nanoseconds(0), InvalidDuration(orig)};
    }
    // Checked before adding: two parts of 2^63 each would wrap to zero.
    if (v > kInt64Magnitude - total) return {nanoseconds(0), InvalidDuration(orig)};
    total += v;
  }
  // A total of exactly 2^63 becomes the lowest int64 here; the positive case must refuse it.
  if (neg) return {nanoseconds(static_cast<int64_t>(0 - total)), {}};
  if (total > kInt64Magnitude - 1) return {nanoseconds(0), InvalidDuration(orig)};
  return {nanoseconds(static_cast<int64_t>(total)), {}};
}

Result<uint32_t> ScanOctalMode(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    const std::optional<char32_t> r = utf8::DecodeRune(s, i, &len);
    // Must come before the space test, which would skip the line feed. An undecodable byte
    // compares unequal and ends the loop below.
    if (r == U'\n') return {0, Error::New("unexpected newline")};
    if (!r || !IsScanSpace(*r)) break;
    i += len;
  }
  if (i == s.size()) return {0, Error::New("EOF")};
  size_t end = i;
  while (end < s.size() && s[end] >= '0' && s[end] <= '7') ++end;
  // Signs end up here too, as does "8". "0644x" reads as 0644, which is 420, and "0o644" stops
  // after its first 0.
  if (end == i) return {0, Error::New("expected integer")};
  const std::string_view digits = s.substr(i, end - i);
  uint64_t v = 0;
  // The run holds at least one digit and only 0-7, so range is the only possible failure.
  if (ParseUintDigits(digits, 8, &v) != UintStatus::Ok) return {0, RangeError("ParseUint", digits)};
  if (v > std::numeric_limits<uint32_t>::max())
    return {0, Error::New("unsigned integer overflow on token " + std::string(digits))};
  return {static_cast<uint32_t>(v), {}};
}

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped)
// backwards into buf ending at w; returns the new start and v without them.
size_t FormatFraction(char* buf, size_t w, uint64_t* v, int prec) {
  // Stays false through the trailing zeros. With v = 1500000 and prec 6, five zeros are skipped,
  // "5" and "." are written, and v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero needs its own branch, as the loop would write nothing and "2m0s" would lose its 0.
size_t FormatUint(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, because the lowest int64 has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below a second: the largest unit under which the value is whole or
    // fractional, as "1.5µs" or "250ms".
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes go in last first, since the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, &u, prec);
    w = FormatUint(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, &u, 9);
    w = FormatUint(buf, w, u % 60);
    u /= 60;
    // Leading zero units are left out but inner ones stay: 90 seconds give "1m30s", 3600 give
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatUint(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatUint(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace velport
