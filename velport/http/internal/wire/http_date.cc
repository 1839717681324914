/*
 * Converts between HTTP date text and Unix seconds. ParseHttpDate tries the three accepted layouts
 * in turn, each with a fresh Reader over the whole text, and passes the fields to Assemble, which
 * checks their ranges and counts the days with DaysFromCivil. FormatHttpDate goes the other way
 * with fixed offsets into a 29-byte buffer. HttpDateNow caches its result per thread, so it needs
 * no lock.
 */
#include "velport/http/internal/wire/http_date.h"

#include <cstring>
#include <ctime>

namespace velport::http::internal {
namespace {

constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

// A cursor over the text; every reader consumes on success only.
struct Reader {
  std::string_view s;

  bool Literal(std::string_view lit) {
    // substr clamps to what is left, so text shorter than the literal compares unequal instead of
    // being read past its end.
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    if (s.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(static_cast<size_t>(n));
    out = v;
    return true;
  }
  bool Month(int& out) {
    if (s.size() < 3) return false;
    for (int m = 0; m < 12; ++m) {
      // Case matters here: "nov" matches no month.
      if (s.substr(0, 3) == kMonths.substr(static_cast<size_t>(m) * 3, 3)) {
        s.remove_prefix(3);
        out = m + 1;
        return true;
      }
    }
    return false;
  }
  // A weekday name: letters up to the next separator.
  bool Word() {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    // Three letters is the shortest weekday form; the name itself is not looked up.
    if (i < 3) return false;
    s.remove_prefix(i);
    return true;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down to their
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 6 November the month index is 8, (153 * 8 + 2) / 5 is
  // 245, and adding 6 - 1 gives 250.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 6 November
  // 1994, 4 * 146097 + 144155 - 719468 gives 9075.
  return era * 146097 + doe - 719468;
}

bool LeapYear(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> Assemble(int year, int month, int day, int h, int m, int sec) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1..12 to index the table, which Reader::Month ensures.
  const int maxDay = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  // 60 seconds allows a leap second, which counts as the next second.
  if (day < 1 || day > maxDay || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + sec;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view s) noexcept {
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  {
    Reader r{s};
    if (r.Word() && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") && r.Month(month) &&
        r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") && r.Clock(h, m, sec) && r.Literal(" GMT") &&
        r.s.empty())
      return Assemble(year, month, day, h, m, sec);
  }
  {
    // Starts again from the full text, since the failed attempt may already have consumed the
    // weekday and day.
    Reader r{s};
    if (r.Word() && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") && r.Month(month) &&
        r.Literal("-") && r.Digits(2, year) && r.Literal(" ") && r.Clock(h, m, sec) && r.Literal(" GMT") &&
        r.s.empty()) {
      // The obsolete form predates 2000 files but outlived it: 70..99 are
      // taken as 19xx, the rest as 20xx.
      year += year < 70 ? 2000 : 1900;
      return Assemble(year, month, day, h, m, sec);
    }
  }
  {
    Reader r{s};
    if (r.Word() && r.Literal(" ") && r.Month(month) && r.Literal(" ")) {
      // The day is padded with a blank, not a zero: "Nov  6".
      if (r.Literal(" ")) {
        // The blank after the month is already consumed, so a second one means that exactly one
        // digit follows.
        if (!r.Digits(1, day)) return std::nullopt;
      } else if (!r.Digits(2, day)) {
        return std::nullopt;
      }
      if (r.Literal(" ") && r.Clock(h, m, sec) && r.Literal(" ") && r.Digits(4, year) && r.s.empty())
        return Assemble(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

void FormatHttpDate(int64_t unixSeconds, char out[29]) noexcept {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // "Tue, 22 Dec 2026 15:04:05 GMT"
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths.data() + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  // The year goes out as two pairs, 2026 as "20" and "26", so only years 0 to 9999 come out right.
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view HttpDateNow() noexcept {
  // Starts at -1, which the current time does not match, so a thread's first call formats the
  // date.
  thread_local int64_t second = -1;
  thread_local char date[32] = {};
  timespec ts;
  // The coarse clock is cheaper to read and only as fine as the kernel tick, which is enough for
  // whole seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != second) {
    second = ts.tv_sec;
    FormatHttpDate(ts.tv_sec, date);
  }
  // The view points into this thread's buffer: a later call on the same thread may rewrite it, so
  // copy it to keep it.
  return {date, 29};
}

}  // namespace velport::http::internal
