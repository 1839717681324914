/*
 * Turns the conditional and range headers of a file request into decisions, reading only the
 * request and the values passed in. One function weighs entity tags and dates against the file's
 * own, one parses a range against the file's size, and one tells whether that range may still be
 * used. They share no state and do not call each other; the tag, blank and number helpers do the
 * parsing beneath them.
 */
#include "velport/http/internal/files/file_request.h"

#include <optional>

#include "velport/base/ascii.h"
#include "velport/http/internal/wire/http_date.h"

namespace velport::http::internal {
namespace {

// Splits a list of entity tags ("W/\"a\", \"b\"" or "*") and reports
// whether one matches `etag`, by weak comparison (the W/ ignored) or strong
// comparison (both must be strong).
bool ETagListMatches(std::string_view list, std::string_view etag, bool strong) {
  // Turns W/"a" into "a" with weak set; the quotes stay on, so both sides compare in the same
  // form.
  auto opaque = [](std::string_view t, bool& weak) {
    weak = t.substr(0, 2) == "W/";
    if (weak) t.remove_prefix(2);
    return t;
  };
  bool ourWeak = false;
  const std::string_view ours = opaque(etag, ourWeak);
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    bool weak = false;
    std::string_view t = opaque(list, weak);
    // An entity tag is a quoted string without escapes: up to the second quote.
    if (t.empty() || t.front() != '"') return false;
    // A comma inside the quotes belongs to the tag, so the list is cut at quotes and not at
    // commas.
    const size_t close = t.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = t.substr(0, close + 1);
    list = t.substr(close + 1);
    // W/"a" against "a" matches in a weak comparison but not in a strong one.
    if (tag == ours && (!strong || (!weak && !ourWeak))) return true;
  }
  return false;
}

std::string_view TrimOWS(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, at most 18 of them so that nothing overflows.
std::optional<int64_t> ParseCount(std::string_view s) noexcept {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Precondition CheckPreconditions(const Request& r, std::string_view etag, int64_t mtime) {
  const Header& h = r.Headers;
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (h.Has("If-Match")) {
    if (!ETagListMatches(h.Get("If-Match"), etag, /*strong=*/true)) return Precondition::Failed;
  } else if (h.Has("If-Unmodified-Since")) {
    const auto since = ParseHttpDate(h.Get("If-Unmodified-Since"));
    if (since && mtime > *since) return Precondition::Failed;
  }
  // The mere presence of If-None-Match rules out the date check below, even when none of its tags
  // match.
  if (h.Has("If-None-Match")) {
    if (ETagListMatches(h.Get("If-None-Match"), etag, /*strong=*/false))
      return getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (getOrHead && mtime > 0 && h.Has("If-Modified-Since")) {
    // Last-Modified has whole seconds, so compare whole seconds.
    const auto since = ParseHttpDate(h.Get("If-Modified-Since"));
    if (since && mtime <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// Walks the whole list even after a range has fitted, because a later malformed item, or a second
// range that fits, turns the answer into Whole.
ByteRange ParseRange(std::string_view header, int64_t size) {
  header = TrimOWS(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualFold(header.substr(0, kUnit.size()), kUnit)) return {};
  header.remove_prefix(kUnit.size());
  ByteRange found;
  int satisfiable = 0;
  bool any = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view item = TrimOWS(header.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view first = TrimOWS(item.substr(0, dash));
      const std::string_view last = TrimOWS(item.substr(dash + 1));
      int64_t start = 0, end = 0;  // end inclusive
      if (first.empty()) {
        const auto n = ParseCount(last);
        // "bytes=-" ends here too, as an empty count is no number.
        if (!n) return {};
        // A suffix: the last n bytes, the whole file if it is shorter.
        if (*n > 0 && size > 0) {
          // With size 1000, "-200" gives 800 to 999, length 200, and "-5000" gives the whole 0 to
          // 999.
          start = *n >= size ? 0 : size - *n;
          end = size - 1;
          ++satisfiable;
          found = {ByteRange::Single, start, end - start + 1};
        }
      } else {
        const auto a = ParseCount(first);
        if (!a) return {};
        std::optional<int64_t> b;
        if (!last.empty()) {
          b = ParseCount(last);
          if (!b || *b < *a) return {};
        }
        // A start at or past the end is well formed but counts as not satisfiable; an empty file
        // therefore satisfies no range.
        if (*a < size) {
          start = *a;
          // With size 1000, "900-1999" is clipped to 900 to 999, length 100.
          end = b && *b < size ? *b : size - 1;
          ++satisfiable;
          found = {ByteRange::Single, start, end - start + 1};
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A list of nothing but commas and blanks asks for no range, so it is Whole and not
  // Unsatisfiable.
  if (!any) return {};
  if (satisfiable == 0) return {ByteRange::Unsatisfiable, 0, 0};
  if (satisfiable > 1) return {};
  return found;
}

bool IfRangeAllows(const Request& r, int64_t mtime) {
  if (!r.Headers.Has("If-Range")) return true;
  const std::string_view v = TrimOWS(r.Headers.Get("If-Range"));
  if (v.empty() || v.front() == '"' || v.substr(0, 2) == "W/") return false;
  const auto date = ParseHttpDate(v);
  // Without the mtime check, a date of exactly the Unix epoch would equal the 0 that stands for an
  // unknown time.
  return date && mtime > 0 && *date == mtime;
}

}  // namespace velport::http::internal
