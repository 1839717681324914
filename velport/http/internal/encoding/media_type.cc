/*
 * Tells whether a Content-Type fits one of a list of patterns, by cutting the value down to its
 * bare type and trying the patterns in order.
 */
#include "velport/http/internal/encoding/media_type.h"

#include "velport/base/ascii.h"

namespace velport::http::internal {

bool MediaTypeMatches(std::string_view contentType, const std::vector<std::string>& patterns) noexcept {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  const size_t slash = t.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == t.size()) return false;
  for (const std::string& ps : patterns) {
    const std::string_view p = ps;
    if (p.size() >= 2 && p.substr(0, 2) == "*+") {
      const std::string_view suffix = p.substr(1);
      // For "*+json" the suffix is "+json", so "application/ld+json" matches; the size check keeps
      // the subtraction from wrapping.
      if (t.size() > suffix.size() && EqualFold(t.substr(t.size() - suffix.size()), suffix)) return true;
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/*") {
      if (EqualFold(t.substr(0, slash + 1), p.substr(0, p.size() - 1))) return true;
    } else if (EqualFold(t, p)) {
      return true;
    }
  }
  return false;
}

}  // namespace velport::http::internal
