// Reading an address as a URI reference and decoding its query.
//
// Only the decoded path word and the raw query matter to the callers, and
// only when the word is exactly "unix" or "sysd". A scheme ("x:"), an
// authority ("//host") or a leading "/" or "." leaves a literal ":" or "/"
// in the path word, which then can never be one of those two words; so the
// reader checks only what can make a text unreadable and dissects nothing
// else.
#include <optional>
#include <unordered_map>

#include "velport/address_internal.h"
#include "velport/base/form_decode.h"
#include "velport/base/percent.h"

namespace velport::internal {

namespace {

// None for a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  if (!PercentDecode(s, out, plusIsBlank)) return std::nullopt;
  return out;
}

bool hasValidEscapes(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s.size() - i < 3 || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool isControl(char c) noexcept { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

ReadAddressResult readAddress(std::string_view addr) {
  ReadAddressResult res;
  std::string_view rest = addr;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is ignored, but a broken escape in it spoils the reading.
    if (!hasValidEscapes(rest.substr(hash + 1))) return res;
    rest = rest.substr(0, hash);
  }
  for (const char c : rest)
    if (isControl(c)) return res;

  std::string_view path = rest;
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    path = rest.substr(0, q);
  }
  auto word = unescape(path, /*plusIsBlank=*/false);
  if (!word) return res;
  res.readable = true;
  res.pathWord = std::move(*word);
  res.rawQuery = std::string(query);
  return res;
}

QueryValues decodeQuery(std::string_view rawQuery) {
  std::vector<FormPair> pairs;
  DecodeForm(rawQuery, pairs);
  QueryValues out;
  // Position of each key in `out`, so that many distinct keys stay linear.
  std::unordered_map<std::string, size_t> index;
  for (FormPair& p : pairs) {
    auto [it, added] = index.try_emplace(p.first, out.size());
    if (added) out.emplace_back(std::move(p.first), std::vector<std::string>{});
    out[it->second].second.push_back(std::move(p.second));
  }
  return out;
}

}  // namespace velport::internal
