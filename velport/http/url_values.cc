/*
 * Decodes form text into a vector of pairs and answers lookups by scanning it from the front, so
 * pair order decides which value Get returns.
 */
#include "velport/http/url_values.h"

#include "velport/base/form_decode.h"

namespace velport::http {

Values Values::Parse(std::string_view raw) {
  Values v;
  DecodeForm(raw, v.pairs_);
  return v;
}

std::string_view Values::Get(std::string_view key) const noexcept {
  for (const Pair& p : pairs_)
    if (p.first == key) return p.second;
  return {};
}

bool Values::Has(std::string_view key) const noexcept {
  for (const Pair& p : pairs_)
    if (p.first == key) return true;
  return false;
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Pair& p : pairs_)
    if (p.first == key) out.push_back(p.second);
  return out;
}

// Growth of the vector may move the strings, which ends views handed out earlier.
void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

}  // namespace velport::http
