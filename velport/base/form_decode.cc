#include "velport/base/form_decode.h"

#include "velport/base/percent.h"

namespace velport {

void DecodeForm(std::string_view raw, std::vector<FormPair>& out) {
  std::string key, value;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    // A ";" once separated pairs too; reading it either way would let two
    // readers of one query disagree, so such pairs count for neither.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair, rawValue;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    if (!PercentDecode(rawKey, key, /*plusIsBlank=*/true) || !PercentDecode(rawValue, value, /*plusIsBlank=*/true))
      continue;
    out.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace velport
