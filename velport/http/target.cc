/*
 * Splits RequestURI into Path, RawQuery and, when the target names an authority, Host.
 * ParseRequestTarget picks the form, SplitPathQuery cuts off the query and PercentDecode fills
 * Path. A false return can leave these fields partly filled.
 */
#include "velport/http/target.h"

namespace velport::http::internal {

namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSchemeChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool SplitPathQuery(std::string_view pq, Request& r) {
  const size_t q = pq.find('?');
  if (q == std::string_view::npos) {
    r.RawQuery.clear();
  } else {
    r.RawQuery.assign(pq.substr(q + 1));
    pq = pq.substr(0, q);
  }
  // Decoded only after the split, so "/a%3Fb" keeps its '?' in Path; RawQuery stays encoded.
  return PercentDecode(pq, r.Path);
}

}  // namespace

// `in` must not view `out`, which is cleared first.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two digits must follow: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" goes on.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseRequestTarget(Request& r) {
  const std::string_view t = r.RequestURI;
  r.Path.clear();
  r.RawQuery.clear();
  if (t.empty()) return false;
  if (t == "*") {
    r.Path = "*";
    return true;
  }
  if (t.front() == '/') return SplitPathQuery(t, r);
  if (r.Method == "CONNECT") {
    // Authority form: the tunnel's destination, no path.
    r.Host.assign(t);
    return true;
  }
  const size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(t[i])) return false;
  std::string_view rest = t.substr(colon + 3);
  const size_t end = rest.find_first_of("/?");
  r.Host.assign(rest.substr(0, end));
  if (end == std::string_view::npos) return true;
  return SplitPathQuery(rest.substr(end), r);
}

}  // namespace velport::http::internal
