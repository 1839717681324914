// Reading Cookie headers and formatting Set-Cookie values.
#include "velport/http/cookie.h"

#include <gtest/gtest.h>

#include <string>

namespace velport::http {
namespace {

// Each row's strings become separate Cookie headers of one request, and the pairs read back are
// joined as [name=value] text, so one comparison covers order, trimming, unquoting and dropped
// pairs. For example, "a=x=y" splits at its first equals sign only, giving name a and value x=y.
TEST(ReadCookies, Table) {
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{"a=1"}, "[a=1]"},
      {{"a=1; b=2;c=3"}, "[a=1][b=2][c=3]"},
      {{"  a = 1 ;  ; b=\"quoted\" "}, "[a=1][b=quoted]"},
      {{"a=1", "b=2"}, "[a=1][b=2]"},  // one header per cookie, as HTTP/2 sends them
      {{"flag"}, "[flag=]"},
      {{"bad name=1; ok=2"}, "[ok=2]"},
      {{"=nameless; (x)=1; ok=3"}, "[ok=3]"},
      {{"a=x=y"}, "[a=x=y]"},
      {{""}, ""},
  };
  for (const auto& [headers, want] : cases) {
    Request r;
    for (const char* h : headers) r.Headers.Add("cookie", h);
    // The value looks like a cookie pair under another header name, so z=9 turning up in a result
    // would mean the wrong header was read.
    r.Headers.Add("X-Other", "z=9");
    std::string got;
    for (const auto& [n, v] : ReadCookies(r)) got += "[" + n + "=" + v + "]";
    EXPECT_EQ(got, want) << headers[0];
  }
  Request r;
  // With a duplicate name the first pair wins, and a name that is absent yields nullopt rather
  // than an empty string.
  r.Headers.Add("Cookie", "session=abc; theme=dark; theme=light");
  EXPECT_EQ(CookieValue(r, "theme"), "dark");
  EXPECT_EQ(CookieValue(r, "missing"), std::nullopt);
}

TEST(FormatSetCookie, Attributes) {
  Cookie c;
  c.Name = "id";
  c.Value = "a3fWa";
  EXPECT_EQ(FormatSetCookie(c).value, "id=a3fWa");

  c.Path = "/app";
  c.Domain = ".example.com";
  // These seconds since the epoch are the Wed, 21 Oct 2015 07:28:00 GMT expected below.
  c.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));
  c.MaxAge = 3600;
  c.Secure = true;
  c.HttpOnly = true;
  c.SameSite = SameSiteMode::Strict;
  // The output order is fixed and does not follow the assignments: HttpOnly comes before Secure.
  // The domain loses its leading dot.
  EXPECT_EQ(FormatSetCookie(c).value,
            "id=a3fWa; Path=/app; Domain=example.com; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=3600; "
            "HttpOnly; Secure; SameSite=Strict");

  Cookie del;
  del.Name = "id";
  // A negative MaxAge is written as Max-Age=0, which tells the client to drop the cookie at once;
  // left unset, as in the first check, it writes no attribute.
  del.MaxAge = -1;
  del.SameSite = SameSiteMode::Lax;
  EXPECT_EQ(FormatSetCookie(del).value, "id=; Max-Age=0; SameSite=Lax");
}

TEST(FormatSetCookie, Validity) {
  struct Case {
    const char* field;
    // A std::string with an explicit length keeps the NUL inside "a\0b"; a plain C string would
    // end at the "a" and look valid.
    std::string text;
    bool ok;
  } cases[] = {
      {"name", "session_id", true},
      {"name", "a!#$%&'*+-.^_`|~z", true},
      {"name", "", false},
      {"name", "a b", false},
      {"name", "a=b", false},
      {"name", "a;b", false},
      {"name", "a(b)", false},
      {"name", "caf\xc3\xa9", false},
      {"name", std::string("a\0b", 3), false},
      {"value", "", true},
      {"value", "abc-._~!#$%&'()*+/:<=>?@[]^`{|}", true},
      {"value", "\"quoted\"", true},
      {"value", "\"\"", true},
      {"value", "a b", false},
      {"value", "a,b", false},
      {"value", "a;b", false},
      {"value", "a\\b", false},
      {"value", "a\"b", false},
      {"value", "\"open", false},
      {"value", "a\r\nSet-Cookie: x=y", false},
      {"value", "\xc3\xa9", false},
      {"path", "/a/b c", true},
      {"path", "/a;b", false},
      {"path", "/a\nb", false},
      {"path", "/\xc3\xa9", false},
      {"domain", "example.com", true},
      {"domain", ".example.com", true},
      {"domain", "a-b.example", true},
      {"domain", "127.0.0.1", true},
      {"domain", "example..com", false},
      {"domain", "-example.com", false},
      {"domain", "exa mple.com", false},
      {"domain", "example.com;x", false},
      {"domain", ".", false},
  };
  for (const Case& c : cases) {
    Cookie k;
    // An empty name is itself refused, so rows for the other fields need a valid one to be judged
    // on their own text.
    k.Name = "n";
    if (std::string_view(c.field) == "name") k.Name = c.text;
    if (std::string_view(c.field) == "value") k.Value = c.text;
    if (std::string_view(c.field) == "path") k.Path = c.text;
    if (std::string_view(c.field) == "domain") k.Domain = c.text;
    auto [text, err] = FormatSetCookie(k);
    EXPECT_EQ(!err, c.ok) << c.field << " " << c.text << ": " << err.Message();
    if (!c.ok) {
      // The error must name the field under test, so a row cannot pass by being refused for
      // another reason.
      EXPECT_NE(err.Message().find(std::string("http: invalid cookie ") + c.field), std::string::npos);
    }
  }

  // Here the fields are valid one by one and only their combination is refused; setting Secure on
  // the same cookie is enough to make it format.
  Cookie none;
  none.Name = "n";
  none.SameSite = SameSiteMode::None;
  EXPECT_EQ(FormatSetCookie(none).err.Message(), "http: invalid cookie \"n\": SameSite=None needs Secure");
  none.Secure = true;
  EXPECT_EQ(FormatSetCookie(none).value, "n=; Secure; SameSite=None");
}

}  // namespace
}  // namespace velport::http
