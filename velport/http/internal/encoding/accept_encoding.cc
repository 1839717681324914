/*
 * Ranks the codings a server offers by what a request's Accept-Encoding fields say of them. Each
 * field value is cut at commas into elements and at semicolons into parameters, as views into the
 * header's text. The weights from all fields gather in one slot per offered coding, plus one for
 * "*". They are combined only after the last field, because "*" may come before or after the names
 * that override it.
 */
#include "velport/http/internal/encoding/accept_encoding.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace velport::http::internal {
namespace {

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue ("0", "0.5", "1.000") in thousandths, or nullopt.
std::optional<int> ParseQ(std::string_view v) noexcept {
  // Five characters hold a digit, a dot and three decimals, so `scale` is still 1 at the last of
  // them: "0.85" gives 0 + 800 + 50 = 850. A bare "0." passes as 0.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.') return std::nullopt;
  int scale = 100;
  for (size_t i = 2; i < v.size(); ++i, scale /= 10) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    q += (v[i] - '0') * scale;
  }
  // A leading 1 allows only zeros after the dot: "1.5" sums to 1500 and is refused.
  if (q > 1000) return std::nullopt;
  return q;
}

// Which slot a coding's name fills: an index into `offered`, kStar, or -1.
constexpr int kStar = -2;

int Slot(std::string_view name, std::span<const ContentEncoding> offered) noexcept {
  if (name == "*") return kStar;
  for (size_t i = 0; i < offered.size(); ++i) {
    const ContentEncoding e = offered[i];
    if (EqualFold(name, ContentEncodingName(e)) || (e == ContentEncoding::Gzip && EqualFold(name, "x-gzip")))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::vector<ContentEncoding> AcceptedEncodings(const Header& requestHeaders,
                                               std::span<const ContentEncoding> offered) {
  // The q of each offered coding as named (-1: not named), and of "*".
  std::vector<int> q(offered.size(), -1);
  int star = -1;
  requestHeaders.EachValue("Accept-Encoding", [&](std::string_view value) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semi = item.find(';');
      const std::string_view coding = Trim(item.substr(0, semi));
      if (coding.empty()) continue;
      int itemQ = 1000;
      bool valid = true;
      // Parameters: only q means anything here.
      for (std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
           !params.empty();) {
        const size_t next = params.find(';');
        const std::string_view p = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos || !EqualFold(Trim(p.substr(0, eq)), "q")) continue;
        const std::optional<int> parsed = ParseQ(Trim(p.substr(eq + 1)));
        // One bad q drops the whole element, even when another q in it parses; among good ones the
        // last stands.
        if (!parsed) valid = false;
        else itemQ = *parsed;
      }
      if (!valid) continue;
      const int slot = Slot(coding, offered);
      if (slot == kStar) {
        if (star < 0) star = itemQ;
      } else if (slot >= 0 && q[static_cast<size_t>(slot)] < 0) {
        q[static_cast<size_t>(slot)] = itemQ;
      }
    }
  });
  std::vector<std::pair<int, size_t>> ranked;  // (q, index in offered)
  for (size_t i = 0; i < offered.size(); ++i) {
    // A q of 0 still counts as named, so "gzip;q=0, *" leaves gzip out while "*" admits the others
    // at 1000. A coding covered by neither gets -1 and drops out as well.
    const int v = q[i] >= 0 ? q[i] : star;
    if (v > 0) ranked.emplace_back(v, i);
  }
  // Entries arrive in index order and a stable sort keeps it among equals: (1000,0), (500,1),
  // (1000,2) becomes indexes 0, 2, 1.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ContentEncoding> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(offered[r.second]);
  return out;
}

}  // namespace velport::http::internal
