#include "velport/base/print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace velport {
namespace {

TEST(FormatList, ItemsBetweenBracketsSeparatedByBlanks) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{""}, "[]"},
      {{"", ""}, "[ ]"},
      {{"a"}, "[a]"},
      {{"run/a.sock", "run/b.sock"}, "[run/a.sock run/b.sock]"},
      {{"a b", "c"}, "[a b c]"},  // items are not quoted
  };
  for (const Case& c : cases) EXPECT_EQ(FormatList(c.items), c.want);
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b", R"("a b")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable UTF-8 stays as it is, marks and symbols included.
      {"h\u00e9llo", "\"h\u00e9llo\""},
      {"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
      {"e\u0301", "\"e\u0301\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      // Code points that are not printable: controls, spaces other than the
      // blank, format characters, private use and unassigned ones.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Bytes that are not UTF-8 each become \x, one at a time.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated
      {"\xe6\x97\xa5\xe6", "\"\u65e5\\xe6\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatPointer, LowerHexWithoutLeadingZeros) {
  EXPECT_EQ(FormatPointer(nullptr), "<nil>");
  EXPECT_EQ(FormatPointer(reinterpret_cast<const void*>(uintptr_t{0x10})), "0x10");
  EXPECT_EQ(FormatPointer(reinterpret_cast<const void*>(uintptr_t{0xdeadbeef})), "0xdeadbeef");

  int x = 0;
  const std::string s = FormatPointer(&x);
  ASSERT_GT(s.size(), 2u);
  EXPECT_EQ(s.substr(0, 2), "0x");
  EXPECT_NE(s[2], '0');
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 2), std::string::npos) << s;
  EXPECT_EQ(std::strtoull(s.c_str() + 2, nullptr, 16), reinterpret_cast<uintptr_t>(&x));
}

}  // namespace
}  // namespace velport
