// Cookies: reading the Cookie header of a request, and writing Set-Cookie
// headers that browsers accept.
//
// Threads: Cookie is a plain value. ReadCookies and CookieValue read the
// request, SetCookie changes the response header: the handler's thread,
// while the handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velport/base/error.h"
#include "velport/base/result.h"
#include "velport/http/handler.h"
#include "velport/http/request.h"

namespace velport::http {

enum class SameSiteMode { Unset, Lax, Strict, None };

// A cookie to set. Name must be a token; Value cookie-octets (letters,
// digits and the printable ASCII punctuation but for blank, '"', ',',
// ';' and '\'), optionally in double quotes; Path printable ASCII without
// ';'; Domain a host name (letters, digits, '-', dots between labels, an
// optional leading dot).
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;    // empty: not sent
  std::string Domain;  // empty: the cookie goes back to this host only
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Seconds the cookie lives; 0 or less deletes it at once ("Max-Age=0").
  std::optional<int64_t> MaxAge;
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::Unset;  // None needs Secure
};

// The name=value pairs of every Cookie header of `r`, in order (HTTP/2
// clients may send one header per cookie). Pairs are split at ";", the
// blanks around them dropped, and a value's surrounding double quotes
// removed; pairs whose name is not a token are skipped.
std::vector<std::pair<std::string, std::string>> ReadCookies(const Request& r);

// The value of the first cookie `name` that `r` carries, or none.
std::optional<std::string> CookieValue(const Request& r, std::string_view name);

// The Set-Cookie header value for `c` ("id=a3; Path=/; Max-Age=60;
// HttpOnly; SameSite=Lax"), or an error naming the field that is not
// valid.
Result<std::string> FormatSetCookie(const Cookie& c);

// Adds a Set-Cookie header for `c` to the response. A cookie with an
// invalid field is refused with FormatSetCookie's error, and nothing is
// added.
Error SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace velport::http
