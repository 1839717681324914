// Form decoding of queries, Values lookups and Request::Query.
#include "velport/http/url_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velport/base/form_decode.h"
#include "velport/http/request.h"

namespace velport {
namespace {

std::string Show(const std::vector<FormPair>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += "[" + k + "=" + v + "]";
  return out;
}

TEST(DecodeForm, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a=1", "[a=1]"},
      {"a=1&b=2&a=3", "[a=1][b=2][a=3]"},
      {"q=a+b", "[q=a b]"},
      {"q=a%20b%2Bc", "[q=a b+c]"},
      {"k%3D=v%26", "[k==v&]"},
      {"a", "[a=]"},
      {"a=", "[a=]"},
      {"=v", "[=v]"},
      {"a=b=c", "[a=b=c]"},
      {"&&a=1&", "[a=1]"},
      {"a=%zz&b=2", "[b=2]"},     // a broken escape drops its pair only
      {"a%2=1&b=%", "" },          // in the key or the value
      {"a=1;b=2&c=3", "[c=3]"},   // a ";" drops the pair
      {"x=%C3%A9", "[x=\xc3\xa9]"},
      {"+=+", "[ = ]"},
  };
  for (const auto& [raw, want] : cases) {
    std::vector<FormPair> out;
    DecodeForm(raw, out);
    EXPECT_EQ(Show(out), want) << raw;
  }
}

TEST(Values, Lookups) {
  const http::Values v = http::Values::Parse("tag=x&q=a+b&tag=y&empty=&tag=z");
  EXPECT_EQ(v.Size(), 5u);
  EXPECT_EQ(v.Get("q"), "a b");
  EXPECT_EQ(v.Get("tag"), "x");
  EXPECT_EQ(v.All("tag"), (std::vector<std::string_view>{"x", "y", "z"}));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.All("missing").empty());
  EXPECT_FALSE(v.Has("Q"));  // keys match with case
}

TEST(RequestQuery, ParsedOnceAndClearedWithTheRequest) {
  http::Request r;
  r.RawQuery = "id=7&sort=name+asc";
  const http::Values& q = r.Query();
  EXPECT_EQ(q.Get("id"), "7");
  EXPECT_EQ(q.Get("sort"), "name asc");
  // Kept: a later change of RawQuery is not seen...
  r.RawQuery = "id=8";
  EXPECT_EQ(r.Query().Get("id"), "7");
  // ...until the request is reset, as the server does between requests.
  r.ClearDerived();
  EXPECT_EQ(r.Query().Get("id"), "8");
  EXPECT_FALSE(r.Query().Has("sort"));
}

}  // namespace
}  // namespace velport
