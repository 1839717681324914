/*
 * Parses the pairs a client sends back and builds the header values that set them, with one group
 * of character checks behind both. Reading is lenient: a pair with a bad name is dropped and its
 * value passes unchecked. Writing is strict: every text field is checked before any output is
 * built, so a separator or line break in a field cannot alter the header. CookieValue searches
 * what ReadCookies returns, and SetCookie sends what FormatSetCookie returns.
 */
#include "velport/http/cookie.h"

#include <algorithm>

#include "velport/base/print.h"
#include "velport/http/internal/wire/completion.h"

namespace velport::http {

namespace {

bool IsTokenChar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool IsCookieOctet(unsigned char c) noexcept {
  // The gaps between the ranges are 0x22 (double quote), 0x2C (comma), 0x3B (semicolon) and 0x5C
  // (backslash).
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

bool IsCookieValue(std::string_view v) noexcept {
  // Quotes count only as a pair around the whole value; a lone quote stays and fails the check
  // below. An empty value passes.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::all_of(v.begin(), v.end(), [](char c) { return IsCookieOctet(static_cast<unsigned char>(c)); });
}

bool IsPathValue(std::string_view v) noexcept {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != ';';
  });
}

bool IsDomainValue(std::string_view d) noexcept {
  // One leading dot is allowed, so ".example.com" passes, while "." leaves nothing and is refused.
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = d.find('.', start);
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    // The empty-label test also refuses "a..b" and a trailing dot, as in "example.com.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error Invalid(std::string_view field, std::string_view value) {
  return Error::New("http: invalid cookie " + std::string(field) + " " + Quote(value));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadCookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  r.Headers.EachValue("Cookie", [&](std::string_view value) {
    // The split ignores quotes: a="x;y" gives a the value "x with its opening quote kept, and the
    // rest, y", is skipped because a quote cannot be in a token.
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // The first "=" splits, so "a=b=c" gives a the value "b=c". Without one, the whole part is
      // the name and the value is empty.
      const size_t eq = part.find('=');
      const std::string_view n = TrimBlanks(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : TrimBlanks(part.substr(eq + 1));
      if (!IsToken(n)) continue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The views point into the request's header, so the result takes copies of its own.
      out.emplace_back(std::string(n), std::string(v));
    }
  });
  return out;
}

std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  for (auto& [n, v] : ReadCookies(r))
    if (n == name) return std::move(v);
  return std::nullopt;
}

Result<std::string> FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.Name)) return {{}, Invalid("name", c.Name)};
  if (!IsCookieValue(c.Value)) return {{}, Invalid("value", c.Value)};
  if (!IsPathValue(c.Path)) return {{}, Invalid("path", c.Path)};
  // IsDomainValue refuses an empty string, so an unset Domain must bypass it; an empty Path passes
  // its check unaided.
  if (!c.Domain.empty() && !IsDomainValue(c.Domain)) return {{}, Invalid("domain", c.Domain)};
  // Browsers drop such a cookie; refusing it here shows the mistake.
  if (c.SameSite == SameSiteMode::None && !c.Secure)
    return {{}, Error::New("http: invalid cookie " + Quote(c.Name) + ": SameSite=None needs Secure")};

  std::string out = c.Name;
  out += '=';
  out += c.Value;
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (!c.Domain.empty()) {
    // A leading dot is ignored by browsers and refused by some.
    out += "; Domain=";
    out += c.Domain.front() == '.' ? c.Domain.substr(1) : c.Domain;
  }
  if (c.Expires) {
    // Exactly the length of an HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT", with no room for
    // a terminator, hence the explicit size in the append.
    char date[29];
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.Expires->time_since_epoch()).count();
    internal::FormatHttpDate(secs, date);
    out += "; Expires=";
    out.append(date, sizeof date);
  }
  if (c.MaxAge) {
    out += "; Max-Age=";
    // Negative lifetimes are written as 0, so -5 gives "Max-Age=0".
    out += std::to_string(std::max<int64_t>(*c.MaxAge, 0));
  }
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.SameSite) {
    case SameSiteMode::Lax: out += "; SameSite=Lax"; break;
    case SameSiteMode::Strict: out += "; SameSite=Strict"; break;
    case SameSiteMode::None: out += "; SameSite=None"; break;
    case SameSiteMode::Unset: break;
  }
  return {std::move(out), {}};
}

Error SetCookie(ResponseWriter& w, const Cookie& c) {
  auto [value, err] = FormatSetCookie(c);
  if (err) return err;
  w.Headers().Add("Set-Cookie", value);
  return {};
}

}  // namespace velport::http
