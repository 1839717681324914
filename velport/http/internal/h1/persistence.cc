/*
 * Walks a Connection value element by element, without copying, and only ever sets flags, so the
 * tokens of repeated fields accumulate in one ConnectionTokens.
 */
#include "velport/http/internal/h1/persistence.h"

#include "velport/base/ascii.h"

namespace velport::http::internal {

void ScanConnectionTokens(std::string_view v, ConnectionTokens& t) noexcept {
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view e = v.substr(i, j - i);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e.size() == 5 && EqualFold(e, "close")) t.close = true;
    if (e.size() == 10 && EqualFold(e, "keep-alive")) t.keepAlive = true;
    // After the last element j is v.size(), so i lands past the end and the loop stops.
    i = j + 1;
  }
}

}  // namespace velport::http::internal
