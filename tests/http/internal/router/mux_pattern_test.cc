// Router patterns with methods and wildcards: parsing, how patterns
// compare, and routing by them (precedence, conflicts, 405, path values).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "velport/http/mux.h"
#include "velport/http/internal/router/pattern.h"

namespace velport::http {
namespace {

using internal::Compare;
using internal::ParsePattern;
using internal::Relation;
using testing::MakeRequest;
using testing::Recorder;

// Segments as text: literals as they are, wildcards in braces.
std::string Shape(const internal::Pattern& p) {
  // A pattern without a method prints as "*", so "/a/{id}/" comes out as "* [a,{id},] rest{}".
  std::string out = p.method.empty() ? "*" : p.method;
  out += " [";
  // The comma after every segment keeps empty ones visible: "/a/{$}" gives "[a,,]" and "/a" gives
  // "[a,]", which a separator between segments would blur.
  for (const auto& s : p.segments) out += (s.wild ? "{" + s.text + "}" : s.text) + ",";
  out += "]";
  // An unnamed rest still prints, as " rest{}", so a trailing slash differs from an exact pattern.
  if (p.rest) out += " rest{" + p.restName + "}";
  return out;
}

// The rows pin down the parsed form. A trailing slash becomes an unnamed rest and not a segment,
// {$} becomes a last literal segment with empty text, and {path...} becomes a named rest. Blanks
// and tabs between method and path are skipped, while a blank inside the path belongs to its
// segment.
TEST(PatternParse, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "* [] rest{}"},
      {"/a", "* [a,]"},
      {"/a/", "* [a,] rest{}"},
      {"/a//b", "* [a,,b,]"},
      {"GET /", "GET [] rest{}"},
      {"GET  \t/x", "GET [x,]"},
      {"POST /items", "POST [items,]"},
      {"GET /items/{id}", "GET [items,{id},]"},
      {"/items/{id}/", "* [items,{id},] rest{}"},
      {"/files/{path...}", "* [files,] rest{path}"},
      {"/{$}", "* [,]"},
      {"/a/{$}", "* [a,,]"},
      {"/{a}/{b_2}/{_c}", "* [{a},{b_2},{_c},]"},
      {"/a b", "* [a b,]"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = ParsePattern(text);
    EXPECT_EQ(parsed.error, "") << text;
    EXPECT_EQ(Shape(parsed.pattern), want) << text;
  }
  // A trailing slash alone keeps a pattern plain; a method or {$} ends that.
  EXPECT_TRUE(ParsePattern("/a/b/").pattern.plain);
  EXPECT_FALSE(ParsePattern("GET /a").pattern.plain);
  EXPECT_FALSE(ParsePattern("/{$}").pattern.plain);
}

// Each message quotes the whole pattern as given. For "/{...}" the name is reported as {}, without
// the dots, and in "/{x}/{x...}" the rest shares one set of names with the single wildcards.
TEST(PatternParse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/", "pattern must begin with \"/\": a/"},
      {"GET", "pattern must begin with \"/\": GET"},
      {"GET x", "pattern must begin with \"/\": GET x"},
      {"GET ", "pattern must begin with \"/\": GET "},
      {"GE(T /a", "bad pattern GE(T /a: the method is not a token"},
      {"/a{x}", "bad pattern /a{x}: a wildcard must be a whole segment"},
      {"/{x}b", "bad pattern /{x}b: a wildcard must be a whole segment"},
      {"/{x", "bad pattern /{x: a wildcard must be a whole segment"},
      {"/{{x}}", "bad pattern /{{x}}: a wildcard must be a whole segment"},
      {"/{}", "bad pattern /{}: bad wildcard name {}"},
      {"/{1x}", "bad pattern /{1x}: bad wildcard name {1x}"},
      {"/{a-b}", "bad pattern /{a-b}: bad wildcard name {a-b}"},
      {"/{...}", "bad pattern /{...}: bad wildcard name {}"},
      {"/{$}/", "bad pattern /{$}/: {$} must be the last segment"},
      {"/{$}/a", "bad pattern /{$}/a: {$} must be the last segment"},
      {"/{p...}/a", "bad pattern /{p...}/a: {p...} must be the last segment"},
      {"/{p...}/", "bad pattern /{p...}/: {p...} must be the last segment"},
      {"/{x}/{x}", "bad pattern /{x}/{x}: duplicate wildcard name {x}"},
      {"/{x}/{x...}", "bad pattern /{x}/{x...}: duplicate wildcard name {x}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePattern(text).error, want) << text;
}

// The wanted relation is that of a to b. Overlap means each side matches something the other does
// not: "/a/{x}" and "/{y}/b" share "/a/b", but "/a/c" fits only the first and "/c/b" only the
// second. Method and path count together, so "GET /a/{x}" against "/a/b" overlaps: narrower by
// method, wider by path.
TEST(PatternCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    Relation want;
  } cases[] = {
      // Plain patterns nest or are apart, as longest-match needs.
      {"/a", "/", Relation::MoreSpecific},
      {"/a/", "/", Relation::MoreSpecific},
      {"/a/b/", "/a/", Relation::MoreSpecific},
      {"/a", "/a/", Relation::Disjoint},
      {"/a", "/b", Relation::Disjoint},
      {"/a/", "/a/", Relation::Equivalent},
      // Wildcards.
      {"/a/b", "/a/{x}", Relation::MoreSpecific},
      {"/a/{x}", "/a/{y}", Relation::Equivalent},
      {"/a/{x}", "/a/", Relation::MoreSpecific},
      {"/a/{x}", "/{y}/b", Relation::Overlap},
      {"/{x}/{y}", "/a/b/", Relation::Disjoint},
      {"/{x}", "/{$}", Relation::Disjoint},  // a wildcard never matches the empty segment
      {"/a/{$}", "/a/", Relation::MoreSpecific},
      {"/a/{$}", "/a/{x}", Relation::Disjoint},
      {"/{$}", "/", Relation::MoreSpecific},
      {"/a/{p...}", "/a/", Relation::Equivalent},
      {"/{x}/b/{p...}", "/a/{y}/c", Relation::Overlap},
      {"/a/{x}/c", "/{y}/b/", Relation::Overlap},
      // Methods: a method beats none; HEAD is narrower than GET.
      {"GET /a", "/a", Relation::MoreSpecific},
      {"/a", "POST /a", Relation::MoreGeneral},
      {"GET /a", "POST /a", Relation::Disjoint},
      {"HEAD /a", "GET /a", Relation::MoreSpecific},
      {"GET /a", "GET /a", Relation::Equivalent},
      {"GET /a/b", "/a/{x}", Relation::MoreSpecific},
      {"GET /a/{x}", "/a/b", Relation::Overlap},
      {"POST /a/{x}", "GET /a/b", Relation::Disjoint},
      {"GET /", "/a", Relation::Overlap},
      {"GET /a/", "/a/b/", Relation::Overlap},
  };
  for (const Case& c : cases) {
    const auto a = ParsePattern(c.a).pattern, b = ParsePattern(c.b).pattern;
    EXPECT_EQ(Compare(a, b), c.want) << c.a << " vs " << c.b;
    // The relation read the other way round.
    Relation back = c.want;
    // Only the two ordered relations swap; Disjoint, Equivalent and Overlap must read the same
    // from both sides.
    if (c.want == Relation::MoreSpecific) back = Relation::MoreGeneral;
    if (c.want == Relation::MoreGeneral) back = Relation::MoreSpecific;
    EXPECT_EQ(Compare(b, a), back) << c.b << " vs " << c.a;
  }
}

// A mux whose handlers answer with their pattern and the path values they
// see as "pattern name=value ...".
class PatternMuxTest : public ::testing::Test {
 protected:
  // The handler outlives this call, so it holds its own copies of the pattern text and the names,
  // not the view passed in. An exception from HandleFunc passes through to the caller, which the
  // conflict test relies on.
  void Register(std::string_view pattern, std::vector<std::string> names = {}) {
    std::string text(pattern);
    mux.HandleFunc(pattern, [text, names](ResponseWriter& w, Request& r) {
      std::string out = text;
      // A name the pattern does not bind shows up as "name=" with nothing after it.
      for (const std::string& n : names) out += " " + n + "=" + std::string(r.PathValue(n));
      (void)w.Write(out);
    });
  }
  // Calls the mux directly, with no server or socket between. The request dies with this call, so
  // a test that looks at it afterwards must build its own.
  Recorder Serve(std::string method, std::string target) {
    Request r = MakeRequest(std::move(method), std::move(target));
    Recorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
  // gtest builds a new fixture for each test, so patterns registered in one never reach another.
  ServeMux mux;
};

// Method and path decide together. DELETE /items/new goes to the {id} pattern because the literal
// "new" is registered for GET alone. "/items/42/" has an empty segment after "42", which is one
// too many for "/items/{id}", so the subtree "/items/" takes it. HEAD uses a GET pattern unless a
// HEAD pattern matches too.
TEST_F(PatternMuxTest, MostSpecificPatternWins) {
  Register("/");
  Register("GET /{$}");
  Register("/items/");
  Register("GET /items/{id}", {"id"});
  Register("DELETE /items/{id}", {"id"});
  Register("GET /items/new");
  Register("/items/{id}/parts/{part}", {"id", "part"});
  Register("GET /files/{path...}", {"path"});
  Register("GET /files/readme");
  Register("HEAD /head-only/{x}", {"x"});
  Register("GET /head-only/{x}", {"x"});
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/", "GET /{$}"},
      {"HEAD", "/", "GET /{$}"},
      {"POST", "/", "/"},
      {"GET", "/other", "/"},
      {"GET", "/items/", "/items/"},
      {"GET", "/items/42", "GET /items/{id} id=42"},
      {"HEAD", "/items/42", "GET /items/{id} id=42"},
      {"DELETE", "/items/42", "DELETE /items/{id} id=42"},
      {"PUT", "/items/42", "/items/"},  // no method of its own: the subtree takes it
      {"GET", "/items/new", "GET /items/new"},
      {"DELETE", "/items/new", "DELETE /items/{id} id=new"},
      {"GET", "/items/42/", "/items/"},
      {"GET", "/items/42/parts/7", "/items/{id}/parts/{part} id=42 part=7"},
      {"POST", "/items/42/parts/7", "/items/{id}/parts/{part} id=42 part=7"},
      {"GET", "/items/42/parts/7/x", "/items/"},
      {"GET", "/files/a/b/c.txt", "GET /files/{path...} path=a/b/c.txt"},
      {"GET", "/files/", "GET /files/{path...} path="},
      {"GET", "/files/readme", "GET /files/readme"},
      {"GET", "/files/readme/x", "GET /files/{path...} path=readme/x"},
      {"HEAD", "/head-only/1", "HEAD /head-only/{x} x=1"},
      {"GET", "/head-only/1", "GET /head-only/{x} x=1"},
      {"GET", "/items/42?x=1", "GET /items/{id} id=42"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
}

// The server hands the router a decoded path; a value is the decoded
// segment.
TEST_F(PatternMuxTest, PathValuesAreDecodedSegments) {
  // The name "missing" is not in the pattern and must read as empty.
  Register("/u/{name}/{rest...}", {"name", "rest", "missing"});
  Request r = MakeRequest("GET", "/u/a%20b/c%3Fd/e");
  // Path is set by hand to the decoded form, so that the "?" in "c?d" is plainly part of a segment
  // and not the start of a query.
  r.Path = "/u/a b/c?d/e";
  Recorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.body, "/u/{name}/{rest...} name=a b rest=c?d/e missing=");
  // The values stay on the request after the mux returns, until ClearDerived drops them.
  EXPECT_EQ(r.PathValue("name"), "a b");

  // A reused request forgets them.
  r.ClearDerived();
  EXPECT_EQ(r.PathValue("name"), "");
  r.SetPathValue("name", "x");
  // Setting a name again replaces its value; the first one must not win the lookup.
  r.SetPathValue("name", "y");
  EXPECT_EQ(r.PathValue("name"), "y");
}

TEST_F(PatternMuxTest, WildcardsNeedANonEmptySegment) {
  Register("/a/{x}", {"x"});
  Register("/b/{x}/c", {"x"});
  // "/a/" splits into "a" and an empty segment, which {x} refuses. "/a/1/" has one segment more
  // than the pattern, and a surplus slash is not redirected away.
  EXPECT_EQ(Serve("GET", "/a/").status, 404);
  EXPECT_EQ(Serve("GET", "/a/1/").status, 404);
  EXPECT_EQ(Serve("GET", "/b/1/c").body, "/b/{x}/c x=1");
  EXPECT_EQ(Serve("GET", "/b/1/c/").status, 404);
}

// Unlike "/", the pattern "/{$}" catches nothing below it, so "/x" has no route here.
TEST_F(PatternMuxTest, ExactEnd) {
  Register("/{$}");
  Register("/a/{$}");
  EXPECT_EQ(Serve("GET", "/").body, "/{$}");
  EXPECT_EQ(Serve("GET", "/a/").body, "/a/{$}");
  EXPECT_EQ(Serve("GET", "/x").status, 404);
  EXPECT_EQ(Serve("GET", "/a/b").status, 404);
  // "/a" would match with a slash: redirected as for a subtree.
  Recorder w = Serve("GET", "/a?q=1");
  // The redirect must carry the query over, or "q=1" would be lost on the way to "/a/".
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/a/?q=1");
}

TEST_F(PatternMuxTest, SlashRedirectFollowsWildcardsAndMethods) {
  Register("GET /items/{id}/");
  Register("POST /forms/");
  Recorder w = Serve("GET", "/items/7");
  EXPECT_EQ(w.status, 301);
  // Location is built from the request's path, "7", and not from the pattern's text.
  EXPECT_EQ(w.sent.Get("Location"), "/items/7/");
  // Only a route for this method redirects.
  EXPECT_EQ(Serve("POST", "/forms").status, 301);
  // This is 404 and not 405: "POST /forms/" does not match "/forms" itself, so no other method is
  // allowed on that path.
  EXPECT_EQ(Serve("GET", "/forms").status, 404);
}

// Allow is the sorted union over all the patterns that match the path, and GET brings HEAD with
// it. "/items/new" matches the {id} patterns and its own literal, so POST joins DELETE, GET, HEAD
// and PUT there.
TEST_F(PatternMuxTest, MethodNotAllowed) {
  Register("GET /items/{id}");
  Register("DELETE /items/{id}");
  Register("PUT /items/{id}");
  Register("POST /items/new");
  Register("POST /only");
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"PATCH", "/items/3", "DELETE, GET, HEAD, PUT"},
      {"PATCH", "/items/new", "DELETE, GET, HEAD, POST, PUT"},
      {"GET", "/only", "POST"},
      {"HEAD", "/only", "POST"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(w.sent.Get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
  // Wrong segment counts match no pattern under any method, hence 404 with no Allow to offer.
  EXPECT_EQ(Serve("GET", "/items").status, 404);
  EXPECT_EQ(Serve("GET", "/items/3/4").status, 404);
  // Unclean paths are still redirected first.
  EXPECT_EQ(Serve("PATCH", "/items//3").status, 301);
}

// The same text twice is a "multiple registrations" error, while different text with the same
// meaning, such as "/a/{y}" after "/a/{x}", is a conflict. "/b/c" fails against "GET /b/{x}"
// because its path is narrower but its methods are wider.
TEST_F(PatternMuxTest, ConflictsAreRefusedNamingBoth) {
  Register("/a/{x}");
  Register("GET /b/{x}");
  Register("/c/");
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"/{y}/b", "http: pattern \"/{y}/b\" conflicts with pattern \"/a/{x}\": both match some requests (such as "
                 "\"/a/b\"), neither is more specific"},
      {"/a/{y}", "http: pattern \"/a/{y}\" conflicts with pattern \"/a/{x}\": they match the same requests"},
      {"/b/c", "http: pattern \"/b/c\" conflicts with pattern \"GET /b/{x}\": both match some requests (such as "
               "\"/b/c\"), neither is more specific"},
      {"/c/{p...}", "http: pattern \"/c/{p...}\" conflicts with pattern \"/c/\": they match the same requests"},
      {"GET /b/{x}", "http: multiple registrations for GET /b/{x}"},
  };
  for (const Case& c : cases) {
    try {
      Register(c.pattern);
      // Reached only when Register did not throw.
      ADD_FAILURE() << c.pattern << " was registered";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Refused patterns left nothing behind; compatible ones still register.
  EXPECT_EQ(Serve("GET", "/x/b").status, 404);
  // Both fit beside "GET /b/{x}": the POST pattern shares no request with it, and "GET /b/c" is
  // strictly narrower.
  EXPECT_NO_THROW(Register("POST /b/c"));
  EXPECT_NO_THROW(Register("GET /b/c"));
  EXPECT_EQ(Serve("GET", "/b/c").body, "GET /b/c");
  EXPECT_EQ(Serve("GET", "/b/d").body, "GET /b/{x}");
}

TEST_F(PatternMuxTest, PlainAndMethodPatternsTogether) {
  Register("/");
  Register("/api/");
  Register("GET /api/v1/status");
  Register("/api/v1/status/");
  EXPECT_EQ(Serve("GET", "/api/v1/status").body, "GET /api/v1/status");
  // "/api/" matches this path as well, yet the redirect to the deeper subtree is expected to win
  // over it.
  EXPECT_EQ(Serve("POST", "/api/v1/status").status, 301);  // only the subtree takes POST
  EXPECT_EQ(Serve("POST", "/api/v1/status/x").body, "/api/v1/status/");
  EXPECT_EQ(Serve("POST", "/api/v2").body, "/api/");
}

}  // namespace
}  // namespace velport::http

namespace velport::http {
namespace {

// Whether `p` matches `method` and the clean path `path`, by the rules
// written out plainly: split the path, compare segment by segment.
bool NaiveMatch(const internal::Pattern& p, std::string_view method, std::string_view path) {
  // An empty method takes any request, and GET takes HEAD as well.
  if (!p.method.empty() && p.method != method && !(p.method == "GET" && method == "HEAD")) return false;
  std::vector<std::string_view> segs;
  // Starts after the leading slash, so the path must not be empty. "/" gives one empty segment,
  // and "/a/" gives "a" and an empty one.
  for (size_t i = 1;;) {
    const size_t j = path.find('/', i);
    segs.push_back(path.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  const size_t n = p.segments.size();
  // A rest needs at least one segment beyond the fixed ones, even an empty one: for "/a/" n is 1,
  // so "/a" (one segment) fails and "/a/" (two) passes. Without a rest the counts must be equal.
  if (p.rest ? segs.size() <= n : segs.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The literal comparison also covers {$}, whose empty text equals only the empty segment after
    // a final slash.
    if (p.segments[i].wild ? segs[i].empty() : p.segments[i].text != segs[i]) return false;
  }
  return true;
}

// Random routers over a small alphabet against the plain rules: the route
// the mux picks is the one matching pattern more specific than every other
// matching one; 405 exactly when only other methods match. Conflicting
// patterns are refused by Handle and left out.
TEST(PatternMuxRandom, PicksTheMostSpecificMatch) {
  // A fixed seed makes each run draw the same routers, so a failure can be repeated. It must not
  // be zero, since the shifts and xors would then yield zero forever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint64_t bound) {
    // Every draw advances the shared state, so adding or moving a call to next changes all the
    // cases after it.
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed % bound;
  };
  // Two wildcard names let equivalent patterns with different text come up, such as "/{x}" and
  // "/{y}".
  const char* segs[] = {"a", "b", "{x}", "{y}"};
  const char* methods[] = {"", "", "GET ", "POST ", "HEAD "};
  const char* tails[] = {"", "/", "/{$}", "/{r...}"};
  const char* pathSegs[] = {"a", "b", "c"};
  const char* reqMethods[] = {"GET", "HEAD", "POST", "PUT"};
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    ServeMux mux;
    std::vector<internal::Pattern> registered;
    for (int k = 0; k < 12; ++k) {
      std::string text = methods[next(5)];
      const uint64_t depth = next(3);
      for (uint64_t d = 0; d < depth; ++d) text += std::string("/") + segs[next(4)];
      // At depth 0 the text has no path yet, so the empty tail is left out: 1 + next(3) picks
      // index 1 to 3, each starting with a slash.
      text += depth == 0 ? tails[1 + next(3)] : tails[next(4)];
      auto parsed = internal::ParsePattern(text);
      if (!parsed.error.empty()) continue;  // a name used twice
      try {
        // The index is taken before HandleFunc, and the pattern is stored only if that does not
        // throw. A refused pattern therefore uses up no number, and the body a handler writes is
        // its pattern's position in registered.
        const size_t index = registered.size();
        mux.HandleFunc(text, [index](ResponseWriter& w, Request&) { (void)w.Write(std::to_string(index)); });
        registered.push_back(parsed.pattern);
      } catch (const std::invalid_argument&) {
      }
    }
    for (int q = 0; q < 40; ++q) {
      std::string path;
      const uint64_t depth = 1 + next(3);
      for (uint64_t d = 0; d < depth; ++d) path += std::string("/") + pathSegs[next(3)];
      if (next(3) == 0) path += "/";
      const char* method = reqMethods[next(4)];

      std::vector<size_t> matches;
      bool pathMatches = false;
      for (size_t i = 0; i < registered.size(); ++i) {
        if (NaiveMatch(registered[i], method, path)) matches.push_back(i);
        // Asking with the pattern's own method makes the method check pass, which leaves a test of
        // the path alone.
        if (NaiveMatch(registered[i], registered[i].method.empty() ? method : registered[i].method, path))
          pathMatches = true;
      }
      Request r = MakeRequest(method, path);
      Recorder w;
      mux.ServeHTTP(w, r);
      const std::string what = std::string(method) + " " + path;
      if (w.status == 301) continue;  // the slash redirect, checked elsewhere
      if (matches.empty()) {
        // No pattern takes this method here, so a path match means that only other methods fit.
        EXPECT_EQ(w.status, pathMatches ? 405 : 404) << what;
        continue;
      }
      size_t best = matches[0];
      for (size_t i : matches)
        if (Compare(registered[i], registered[best]) == Relation::MoreSpecific) best = i;
      // The scan above finds a candidate; this proves it beats every other match. That can hold
      // because Handle refuses overlapping and equivalent patterns, so any two matches are
      // ordered.
      for (size_t i : matches) {
        if (i == best) continue;
        EXPECT_EQ(Compare(registered[best], registered[i]), Relation::MoreSpecific) << what;
      }
      EXPECT_EQ(w.status, 200) << what;
      EXPECT_EQ(w.body, std::to_string(best)) << what << " wants " << registered[best].text;
      ++checked;
    }
  }
  // Of the 60 * 40 = 2400 requests, those redirected or without a match are not counted. Without
  // this floor the test could pass having compared almost nothing.
  EXPECT_GT(checked, 300);  // the alphabet gives matches often enough to mean something
}

}  // namespace
}  // namespace velport::http
