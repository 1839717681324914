/*
 * Splits a request target into Path, RawQuery and Host, trying the forms in a fixed order: empty,
 * "*", a leading slash, CONNECT's authority, then scheme and authority. The path is
 * percent-decoded, while the query is kept raw.
 */
#include "velport/http/internal/wire/target.h"

#include "velport/base/percent.h"

namespace velport::http::internal {

namespace {

bool IsSchemeChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The split comes before the decoding, so an encoded question mark stays in the path: "/a%3Fb?c"
// gives Path "/a?b" and RawQuery "c".
bool SplitPathQuery(std::string_view pq, Request& r) {
  const size_t q = pq.find('?');
  if (q == std::string_view::npos) {
    r.RawQuery.clear();
  } else {
    r.RawQuery.assign(pq.substr(q + 1));
    pq = pq.substr(0, q);
  }
  return PercentDecode(pq, r.Path);
}

}  // namespace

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
  // With no path or query, `end` is npos and the whole rest becomes the Host.
  r.Host.assign(rest.substr(0, end));
  if (end == std::string_view::npos) return true;
  return SplitPathQuery(rest.substr(end), r);
}

}  // namespace velport::http::internal
