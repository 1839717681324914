// Arbitrary texts through the value parsers: no crash, and results that
// agree with simple models (bool, int) or survive a round trip through
// their own printed form (duration, octal mode).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velport/base/values.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_values: %s\n", what);
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because s.size() - p.size() would wrap around for a text shorter than
// the suffix; StartsWith needs none, since substr clamps.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void CheckBool(std::string_view s) {
  auto [v, err] = velport::ParseBool(s);
  const bool t = s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  const bool f = s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False";
  if (t || f) {
    // Comparing with t covers both lists: for a text in f, t is false, which is the value wanted.
    if (err || v != t) Fail("ParseBool: wrong value");
  } else if (!err || !EndsWith(err.Message(), ": invalid syntax")) {
    Fail("ParseBool: accepted or badly refused");
  }
}

void CheckInt(std::string_view s) {
  // The model: optional sign, one or more digits, in range.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool syntax = !digits.empty();
  // 128 bits hold every step: mag is at most 2^63 before a digit is added, so mag * 10 + 9 cannot
  // overflow.
  __int128 mag = 0;
  bool range = true;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      syntax = false;
      break;
    }
    mag = mag * 10 + (c - '0');
    // 2^63 itself passes here, since "-9223372036854775808" is valid. Past it mag is clamped and
    // the loop goes on, because a later bad byte still makes this a syntax error.
    if (mag > (static_cast<__int128>(1) << 63)) {
      range = false;
      mag = static_cast<__int128>(1) << 63;
    }
  }
  // Without a minus sign the limit is one lower: 9223372036854775808 is out of range.
  if (syntax && !neg && mag > INT64_MAX) range = false;

  auto [v, err] = velport::ParseInt(s);
  if (!StartsWith(err.Message(), err ? "ParseInt: parsing \"" : "")) Fail("ParseInt: message");
  if (!syntax) {
    // Digits that overflow before the bad byte may be reported either way.
    if (!err) Fail("ParseInt: accepted bad syntax");
    if (!EndsWith(err.Message(), ": invalid syntax") && !(!range && EndsWith(err.Message(), ": value out of range")))
      Fail("ParseInt: bad syntax reported wrongly");
    return;
  }
  if (!range) {
    if (!err || !EndsWith(err.Message(), ": value out of range")) Fail("ParseInt: accepted out of range");
    return;
  }
  if (err) Fail("ParseInt: refused a valid integer");
  const __int128 want = neg ? -mag : mag;
  if (static_cast<__int128>(v) != want) Fail("ParseInt: wrong value");
  auto [again, err2] = velport::ParseInt(std::to_string(v));
  if (err2 || again != v) Fail("ParseInt: no round trip");
}

void CheckDuration(std::string_view s) {
  auto [d, err] = velport::ParseDuration(s);
  if (err) {
    if (!StartsWith(err.Message(), "ParseDuration: ")) Fail("ParseDuration: message");
    return;
  }
  // Zero satisfies both sign checks, so a text such as "-0s" raises nothing here.
  if (!s.empty() && s[0] == '-' && d.count() > 0) Fail("ParseDuration: negative text, positive value");
  if (!s.empty() && s[0] != '-' && d.count() < 0) Fail("ParseDuration: positive text, negative value");
  // The round trip compares values, not texts, as one duration can be written in several ways
  // ("60s" and "1m").
  const std::string text = velport::FormatDuration(d);
  auto [again, err2] = velport::ParseDuration(text);
  if (err2 || again != d) Fail("ParseDuration: FormatDuration does not parse back");
}

void CheckOctal(std::string_view s) {
  auto [v, err] = velport::ScanOctalMode(s);
  // Refusals are not judged, so only accepted texts reach the model below.
  if (err) return;
  // The digits come first when no blank leads: they are the value.
  if (!s.empty() && s[0] >= '0' && s[0] <= '7') {
    // "755" gives 7 * 64 + 5 * 8 + 5 = 493; the first non-octal byte ends the number, and what
    // follows it is ignored.
    uint64_t want = 0;
    for (char c : s) {
      if (c < '0' || c > '7') break;
      want = want * 8 + static_cast<uint64_t>(c - '0');
      // Testing after each digit keeps want below 2^35 and so clear of wrapping in 64 bits.
      if (want > UINT32_MAX) Fail("ScanOctalMode: accepted more than 32 bits");
    }
    if (want != v) Fail("ScanOctalMode: wrong value");
  }
  // {:o} prints no prefix, so 493 becomes "755" again.
  auto [again, err2] = velport::ScanOctalMode(fmt::format("{:o}", v));
  if (err2 || again != v) Fail("ScanOctalMode: no round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  CheckBool(s);
  CheckInt(s);
  CheckDuration(s);
  CheckOctal(s);
  return 0;
}
