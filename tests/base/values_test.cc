/*
 * Checks the functions that turn text into bools, integers, durations and octal modes, and the one
 * that prints a duration. Most tests are tables run through one loop, pairing an input with the
 * expected value or with the exact error message, so the wording of errors is part of what must
 * not change. Each parser returns a value together with an error, and the error is checked first.
 * Many rows sit right at a numeric limit and one step beyond it. The last test joins both
 * directions by parsing what FormatDuration printed.
 */
#include "velport/base/values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velport {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one larger than kMax, so 9223372036854775808 is valid with a minus sign and out
// of range without one. Several tables below depend on this.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  // Case matters: all lower, all upper or a leading capital are accepted, while a mix such as
  // "tRUE" is refused in the next test.
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_FALSE(err) << s;
    EXPECT_TRUE(v) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_FALSE(err) << s;
    EXPECT_FALSE(v) << s;
  }
}

TEST(ParseBool, RejectsEverythingElseQuotingTheInput) {
  struct Case {
    std::string in;
    std::string msg;
  };
  // The input appears in quoted and escaped form, so a line feed or a quote inside it stays
  // visible in the message. Blanks around a valid word are not trimmed.
  const std::vector<Case> cases = {
      {"yes", R"(ParseBool: parsing "yes": invalid syntax)"},
      {"", R"(ParseBool: parsing "": invalid syntax)"},
      {"tRUE", R"(ParseBool: parsing "tRUE": invalid syntax)"},
      {"1 ", R"(ParseBool: parsing "1 ": invalid syntax)"},
      {" 0", R"(ParseBool: parsing " 0": invalid syntax)"},
      {"on", R"(ParseBool: parsing "on": invalid syntax)"},
      {"\"t\"", R"(ParseBool: parsing "\"t\"": invalid syntax)"},
      {"t\n", R"(ParseBool: parsing "t\n": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseBool(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg);
    // A failed parse must also leave the value false.
    EXPECT_FALSE(v);
  }
}

TEST(ParseInt, Values) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // One sign is allowed, and leading zeros do not count towards the range: the last row has far
  // more digits than kMax but the same value.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"7", 7},
      {"-42", -42},
      {"+42", 42},
      {"000123", 123},
      {"-000123", -123},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775807", kMin + 1},
      {"-9223372036854775808", kMin},
      {"00000000000000000000009223372036854775807", kMax},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseInt(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ParseInt, Errors) {
  struct Case {
    std::string in;
    std::string msg;
  };
  const std::string syntax = ": invalid syntax";
  const std::string range = ": value out of range";
  // Two kinds of fault are told apart: text that is no decimal number, and a number that does not
  // fit int64. The rows 18446744073709551615 and 18446744073709551616 lie on both sides of the
  // uint64 limit, so a value that overflows even an unsigned 64-bit integer must give the same
  // range error.
  const std::vector<Case> cases = {
      {"", R"(ParseInt: parsing "")" + syntax},
      {"+", R"(ParseInt: parsing "+")" + syntax},
      {"-", R"(ParseInt: parsing "-")" + syntax},
      {"abc", R"(ParseInt: parsing "abc")" + syntax},
      {" 1", R"(ParseInt: parsing " 1")" + syntax},
      {"1 ", R"(ParseInt: parsing "1 ")" + syntax},
      {"1_000", R"(ParseInt: parsing "1_000")" + syntax},
      {"0x10", R"(ParseInt: parsing "0x10")" + syntax},
      {"1e3", R"(ParseInt: parsing "1e3")" + syntax},
      {"1.0", R"(ParseInt: parsing "1.0")" + syntax},
      {"--1", R"(ParseInt: parsing "--1")" + syntax},
      {"+-1", R"(ParseInt: parsing "+-1")" + syntax},
      {"\xd9\xa1", R"(ParseInt: parsing "١")" + syntax},  // ARABIC-INDIC DIGIT ONE
      {"1\n", R"(ParseInt: parsing "1\n")" + syntax},
      {"9223372036854775808", R"(ParseInt: parsing "9223372036854775808")" + range},
      {"+9223372036854775808", R"(ParseInt: parsing "+9223372036854775808")" + range},
      {"-9223372036854775809", R"(ParseInt: parsing "-9223372036854775809")" + range},
      {"18446744073709551615", R"(ParseInt: parsing "18446744073709551615")" + range},
      {"18446744073709551616", R"(ParseInt: parsing "18446744073709551616")" + range},
      {"99999999999999999999", R"(ParseInt: parsing "99999999999999999999")" + range},
      // The digits are read left to right and the first fault wins.
      {"99999999999999999999x", R"(ParseInt: parsing "99999999999999999999x")" + range},
      {"1x99999999999999999999", R"(ParseInt: parsing "1x99999999999999999999")" + syntax},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseInt(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg);
  }
}

nanoseconds Ns(int64_t n) { return nanoseconds(n); }

TEST(ParseDuration, Values) {
  using namespace std::chrono_literals;
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // A duration is one optional sign followed by parts of number and unit that are added up:
  // "1h30m" is 3600 s + 1800 s = 90 min. The sign covers the whole sum, so
  // "-9223372036854775807ns1ns" reaches kMin. The largest value splits into 2562047 h = 9223369200
  // s, 47 m = 2820 s and 16.854775807 s, together 9223372036.854775807 s. A single "0" needs no
  // unit.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"-0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // MICRO SIGN
      {"1\u03bcs", 1us},  // GREEK SMALL LETTER MU
      {"1ms", 1ms},
      {"2m", 2min},
      {"3h", 3h},
      {"1h30m", 90min},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1s1s", 2s},  // parts add up, also when a unit repeats
      {"30m1h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"0.5ns", 0ns},
      {"1.0000000001s", 1s},  // fraction digits beyond a nanosecond drop
      {"0.123456789s", 123456789ns},
      {"0.3333333333333333333333h", 1200s},
      {"1.000000000000000000000000000001s", 1s},  // a long fraction loses precision only
      {"9223372036854775807ns", Ns(kMax)},
      {"-9223372036854775808ns", Ns(kMin)},
      {"2562047h47m16.854775807s", Ns(kMax)},
      {"-2562047h47m16.854775808s", Ns(kMin)},
      {"9223372036.854775807s", Ns(kMax)},
      {"-9223372036854775807ns1ns", Ns(kMin)},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseDuration(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(v.count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string in;
    std::string msg;
  };
  // A unit runs up to the next digit or dot, which is why "1s-1s" complains about "s-". In
  // "1.2.3s" the number ends at the second dot, where a unit should stand. In
  // "-9223372036854775808ns9223372036854775808ns" each part is 2^63 and the sum 2^64 would wrap to
  // 0 in 64 bits, so the sum has to be checked as well as the parts. "2562047.8h" fails because
  // 0.8 h is 2880 s, and only about 2836.85 s are left after the whole hours.
  const std::vector<Case> cases = {
      {"", R"(ParseDuration: invalid duration "")"},
      {"+", R"(ParseDuration: invalid duration "+")"},
      {"-", R"(ParseDuration: invalid duration "-")"},
      {".", R"(ParseDuration: invalid duration ".")"},
      {".s", R"(ParseDuration: invalid duration ".s")"},
      {"-.s", R"(ParseDuration: invalid duration "-.s")"},
      {"s", R"(ParseDuration: invalid duration "s")"},
      {" 1s", R"(ParseDuration: invalid duration " 1s")"},
      {"--1s", R"(ParseDuration: invalid duration "--1s")"},
      {"1s-1s", R"(ParseDuration: unknown unit "s-" in duration "1s-1s")"},
      {"5", R"(ParseDuration: missing unit in duration "5")"},
      {"-5", R"(ParseDuration: missing unit in duration "-5")"},
      {"00", R"(ParseDuration: missing unit in duration "00")"},
      {"1h5", R"(ParseDuration: missing unit in duration "1h5")"},
      {"1.2.3s", R"(ParseDuration: missing unit in duration "1.2.3s")"},
      {"5x", R"(ParseDuration: unknown unit "x" in duration "5x")"},
      {"5S", R"(ParseDuration: unknown unit "S" in duration "5S")"},
      {"5 s", R"(ParseDuration: unknown unit " s" in duration "5 s")"},
      {"1d", R"(ParseDuration: unknown unit "d" in duration "1d")"},
      {"1sec", R"(ParseDuration: unknown unit "sec" in duration "1sec")"},
      // Bytes outside printable ASCII are shown as \x escapes.
      {"5\u00b5", R"(ParseDuration: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"5s\n", R"(ParseDuration: unknown unit "s\x0a" in duration "5s\x0a")"},
      {"5\x7f", R"(ParseDuration: unknown unit "\x7f" in duration "5\x7f")"},
      {"5\"", R"(ParseDuration: unknown unit "\"" in duration "5\"")"},
      // Beyond the nanosecond range of int64.
      {"9223372036854775808ns", R"(ParseDuration: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(ParseDuration: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(ParseDuration: invalid duration "2562047h47m16.854775808s")"},
      {"-2562047h47m16.854775809s", R"(ParseDuration: invalid duration "-2562047h47m16.854775809s")"},
      {"2562048h", R"(ParseDuration: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(ParseDuration: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(ParseDuration: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"-2562047h2562047h", R"(ParseDuration: invalid duration "-2562047h2562047h")"},
      {"99999999999999999999ns", R"(ParseDuration: invalid duration "99999999999999999999ns")"},
      {"2562047.8h", R"(ParseDuration: invalid duration "2562047.8h")"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseDuration(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg);
    // The value is zero on failure, not the sum of the parts read so far.
    EXPECT_EQ(v.count(), 0);
  }
}

TEST(ScanOctalMode, Values) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"600", 0600},
      {"0755", 0755},
      {"1777", 01777},
      {"40000755", 040000755},
      {"37777777777", 0xFFFFFFFFu},  // the largest that fits 32 bits
      {"00000000000000000000000000000644", 0644},
      // White space before the number, the Unicode spaces included.
      {" 600", 0600},
      {"\t\v\f\r 600", 0600},
      {"\u0085600", 0600},
      {"\u00a0600", 0600},
      {"\u1680600", 0600},
      {"\u2000\u2005\u200a600", 0600},
      {"\u2028\u2029600", 0600},
      {"\u202f\u205f\u3000600", 0600},
      // Whatever follows the run of octal digits is ignored.
      {"0755x", 0755},
      {"758", 075},
      {"7 5", 07},
      {"600\n", 0600},
      {"0o755", 0},
      {"0x1FF", 0},
      {"6-1", 06},
  };
  for (const Case& c : cases) {
    auto [v, err] = ScanOctalMode(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ScanOctalMode, Errors) {
  struct Case {
    std::string in;
    std::string msg;
  };
  // The rows follow the scan: white space is skipped, but a line feed is refused; then come the
  // end of input, a missing digit and a number too large. There are two limits: 40000000000 is
  // 2^32 and 1777777777777777777777 is 2^64 - 1, which fit 64 bits but not 32, while
  // 2000000000000000000000 is 2^64 and gets the ParseUint message. The string with "\xa0" is
  // joined from two literals because \x would otherwise take the digits of 600 as well.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"   ", "EOF"},
      {"\t\u3000", "EOF"},
      {"\n600", "unexpected newline"},
      {"  \n600", "unexpected newline"},
      {"\r\n600", "unexpected newline"},
      {"abc", "expected integer"},
      {"+600", "expected integer"},
      {"-600", "expected integer"},
      {"8", "expected integer"},
      {"_600", "expected integer"},
      {"\u200b600", "expected integer"},                  // ZERO WIDTH SPACE is no white space
      {std::string("\xa0") + "600", "expected integer"},  // a lone byte, not U+00A0
      {"\xc2", "expected integer"},
      {"40000000000", "unsigned integer overflow on token 40000000000"},
      {"1777777777777777777777", "unsigned integer overflow on token 1777777777777777777777"},
      {"2000000000000000000000", R"(ParseUint: parsing "2000000000000000000000": value out of range)"},
      {" 77777777777777777777777x", R"(ParseUint: parsing "77777777777777777777777": value out of range)"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ScanOctalMode(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg) << c.in;
  }
}

TEST(FormatDuration, ShortForms) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Below one second the largest unit that gives at least 1 is used: 999 stays in ns and 1'500
  // becomes 1.5 of the next unit. From a second on the form is hours, minutes and seconds, where
  // smaller units are kept even when zero ("1h0m0s") and larger ones are left out. Trailing zeros
  // of a fraction are dropped. kMin cannot be negated within int64, so its row checks that the
  // magnitude still comes out right.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'000'000, "1ms"},
      {5'000'000, "5ms"},
      {1'234'567, "1.234567ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'000'000'000, "59s"},
      {60'000'000'000, "1m0s"},
      {120'000'000'000, "2m0s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'000, "1h1m1s"},
      {-1, "-1ns"},
      {-1'500'000'000, "-1.5s"},
      {-3'600'000'000'000, "-1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(FormatDuration, ParsesBack) {
  // The limits must survive the trip as well: kMin prints with a magnitude above kMax, and parses
  // back because the minus sign is taken into account before the range is judged. The 1'500 row
  // needs the parser to accept the micro sign that the formatter writes.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{90'500'000'000}, kMax, kMin}) {
    auto [v, err] = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_FALSE(err) << FormatDuration(nanoseconds(ns)) << ": " << err.Message();
    EXPECT_EQ(v.count(), ns);
  }
}

}  // namespace
}  // namespace velport
