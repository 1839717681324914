/*
 * Calls a ServeMux directly, with no server around it: a request is built, ServeHTTP routes it,
 * and a Recorder keeps the status, headers and body to check. In the fixture each handler set up
 * by Register answers with its own pattern, so the body tells which route won. The tests pin down
 * the order of decisions: paths are cleaned by redirect first, except for CONNECT, then the
 * longest matching pattern is taken, and without a match the answer is 404. Fixture tests get a
 * fresh mux each, while the last test uses the one shared by the whole process.
 */
#include "velport/http/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder.h"

namespace velport::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// A mux whose handlers answer with their own pattern.
class MuxTest : public ::testing::Test {
 protected:
  // The pattern is copied into the handler, which outlives the caller's string; some callers pass
  // a temporary.
  void Register(std::string_view pattern) {
    std::string name(pattern);
    mux.HandleFunc(pattern, [name](ResponseWriter& w, Request&) { (void)w.Write(name); });
  }
  // The request and recorder are local to the call, so several threads may use this on the same
  // mux. A minor of 0 makes the request HTTP/1.0.
  Recorder Serve(std::string method, std::string target, int minor = 1) {
    Request r = MakeRequest(std::move(method), std::move(target), minor);
    Recorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
  ServeMux mux;
};

// A slash at the end is kept, ".." at the root stays at the root, and names such as "..." or "..a"
// are ordinary. In "/a/../../b/../c//d/" the first ".." removes a, the second has nothing to
// remove, the third removes b, and "/c/d/" is left.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/b", "/a/b"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"///", "/"},
      {"/a//", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/../../b/../c//d/", "/c/d/"},
      {"/...", "/..."},
      {"/..a/.b/", "/..a/.b/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << '"' << in << '"';
}

TEST_F(MuxTest, LongestPatternWins) {
  for (const char* p : {"/", "/a", "/a/", "/a/b/", "/x/y"}) Register(p);
  // A pattern with a slash at the end covers everything below it, and one without covers only
  // itself. So "/x/y/z" falls back to "/", and so does "/ab", which is not below "/a/". The query
  // plays no part.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},          {"/z", "/"},          {"/a", "/a"},     {"/a/", "/a/"},
      {"/a/c", "/a/"},     {"/a/b/", "/a/b/"},   {"/a/b/c/d", "/a/b/"},
      {"/x/y", "/x/y"},    {"/x/y/z", "/"},      {"/x", "/"},      {"/ab", "/"},
      {"/a?q=1", "/a"},
  };
  for (const auto& [target, want] : cases) {
    Recorder w = Serve("GET", target);
    EXPECT_EQ(w.status, 200) << target;
    EXPECT_EQ(w.body, want) << target;
  }
}

// The request carries the pattern that matched, for metrics and logs;
// none when nothing matched, and the inner router's when nested.
TEST(ServeMux, SetsThePatternThatMatched) {
  ServeMux mux;
  auto inner = std::make_shared<ServeMux>();
  std::string seen = "(not called)";
  auto record = [&seen](ResponseWriter&, Request& r) { seen = std::string(r.Pattern); };
  mux.HandleFunc("GET /items/{id}", record);
  mux.HandleFunc("/static/", record);
  // The inner router sees the full path, so its own patterns repeat the "/api" prefix.
  mux.Handle("/api/", inner);
  inner->HandleFunc("POST /api/v1/{name}", record);
  // HEAD is served by the GET pattern, and a pattern without a method takes any of them.
  const std::pair<const char*, const char*> cases[] = {
      {"GET /items/7", "GET /items/{id}"},
      {"HEAD /items/7", "GET /items/{id}"},
      {"PUT /static/a/b", "/static/"},
      {"POST /api/v1/x", "POST /api/v1/{name}"},
      {"GET /nothing", "(not called)"},
  };
  for (const auto& [line, want] : cases) {
    const std::string l = line;
    const size_t sp = l.find(' ');
    Request r = MakeRequest(l.substr(0, sp), l.substr(sp + 1));
    // A marker, so that a pattern set by the router can be told from one left alone: a match must
    // replace it.
    r.Pattern = "stale";
    seen = "(not called)";
    Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(seen, want) << line;
    if (seen == "(not called)") {
      EXPECT_EQ(r.Pattern, "stale") << line;  // a 404 sets none
    }
    // Clearing the derived values must drop the pattern in either case, including the marker left
    // after a 404.
    r.ClearDerived();
    EXPECT_TRUE(r.Pattern.empty());
  }
}

TEST_F(MuxTest, RegistrationOrderDoesNotMatter) {
  for (const char* p : {"/a/b/", "/", "/a/"}) Register(p);
  EXPECT_EQ(Serve("GET", "/a/b/c").body, "/a/b/");
  EXPECT_EQ(Serve("GET", "/a/c").body, "/a/");
  EXPECT_EQ(Serve("GET", "/c").body, "/");
}

TEST_F(MuxTest, RedirectsToCleanPathKeepingQuery) {
  Register("/");
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//a", "/a"},
      {"/a/../b", "/b"},
      {"/./", "/"},
      {"/a//b/?x=1&y", "/a/b/?x=1&y"},
      {"/a/./b?q", "/a/b?q"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve("GET", c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.sent.Get("Location"), c.location) << c.target;
  }
}

// Every short path over "/", "." and "a": the router passes it on exactly
// when it is in clean form, else redirects to the clean form.
TEST_F(MuxTest, RedirectsExactlyTheUncleanPaths) {
  Register("/");
  const char alphabet[] = {'/', '.', 'a'};
  std::vector<std::string> paths = {"/"};
  // The list grows while it is walked: each path shorter than 7 characters adds three longer ones.
  // That gives 1 + 3 + 9 and so on up to 729, 1093 paths in all. An index is used because
  // push_back may move the elements.
  for (size_t start = 0; start < paths.size(); ++start) {
    if (paths[start].size() >= 7) continue;
    for (char c : alphabet) paths.push_back(paths[start] + c);
  }
  for (const std::string& p : paths) {
    // CleanPath serves as the reference here; its own results are checked by the table test.
    const std::string clean = CleanPath(p);
    Recorder w = Serve("GET", p);
    if (clean == p) {
      EXPECT_EQ(w.status, 200) << p;
    } else {
      EXPECT_EQ(w.status, 301) << p;
      EXPECT_EQ(w.sent.Get("Location"), clean) << p;
    }
  }
}

// The 301 carries a small HTML body for GET, only the type for HEAD, and
// neither for other methods.
TEST_F(MuxTest, RedirectBodyByMethod) {
  Register("/");
  Recorder get = Serve("GET", "/a/../b?x=1&y=<2>");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.sent.Get("Location"), "/b?x=1&y=<2>");
  EXPECT_EQ(get.sent.Get("Content-Type"), "text/html; charset=utf-8");
  // The header carries the query as it came, but in the HTML "&", "<" and ">" must be escaped, or
  // the query could add markup to the page.
  EXPECT_EQ(get.body, "<a href=\"/b?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n");

  Recorder head = Serve("HEAD", "//b");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Recorder post = Serve("POST", "//b");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.sent.Get("Location"), "/b");
  EXPECT_FALSE(post.sent.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(MuxTest, LocationIsPercentEncoded) {
  Register("/");
  Request r = MakeRequest("GET", "/x");
  r.Path = "/a b/../c\"d/\xc3\xa9?";  // as decoded from "/a%20b/../c%22d/%C3%A9%3F"
  Recorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 301);
  // The path was already decoded, so it has to be encoded again. A bare "?" would turn the end of
  // the path into a query.
  EXPECT_EQ(w.sent.Get("Location"), "/c%22d/%C3%A9%3F");
}

TEST_F(MuxTest, SubtreeWithoutSlashRedirects) {
  Register("/");
  Register("/tree/");
  Register("/both");
  Register("/both/");

  // "/" matches this path too, yet the redirect to the subtree comes before the shorter pattern.
  Recorder w = Serve("GET", "/tree?a=b");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/tree/?a=b");

  // Cleaning and the slash redirect happen in one step.
  w = Serve("GET", "//tree");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/tree/");

  // An exact registration takes precedence over the redirect.
  EXPECT_EQ(Serve("GET", "/both").body, "/both");
  EXPECT_EQ(Serve("GET", "/tree/x").body, "/tree/");
  EXPECT_EQ(Serve("GET", "/tre").body, "/");
}

TEST_F(MuxTest, AsteriskTargetIsBadRequest) {
  std::atomic<int> calls{0};
  // This pattern would take any path, so a count of zero shows that the request was refused before
  // matching.
  mux.HandleFunc("/", [&](ResponseWriter&, Request&) { ++calls; });
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    Recorder w11 = Serve(method, "*");
    EXPECT_EQ(w11.status, 400) << method;
    EXPECT_EQ(w11.sent.Get("Connection"), "close") << method;
    // An HTTP/1.0 connection is not kept open by default, so no header is needed to close it.
    Recorder w10 = Serve(method, "*", 0);
    EXPECT_EQ(w10.status, 400) << method;
    EXPECT_FALSE(w10.sent.Has("Connection")) << method;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(MuxTest, NotFound) {
  Register("/a");
  Register("/b/");
  // "/a/" is refused although "/a" exists: a missing slash is added by redirect, but an extra one
  // is not removed.
  for (const char* target : {"/", "/ab", "/a/", "/c"}) {
    Recorder w = Serve("GET", target);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
  }
}

TEST_F(MuxTest, ConnectToAuthorityIsNotFound) {
  Register("/");
  Recorder w = Serve("CONNECT", "example.com:443");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST_F(MuxTest, ConnectPathIsNotCleaned) {
  Register("/");
  // With another method this path would get a 301 to "/b".
  Recorder w = Serve("CONNECT", "/a/../b");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "/");
}

TEST_F(MuxTest, HandleRejectsBadRegistrations) {
  Register("/a");
  // A valid handler, so that in the first three calls only the pattern can be the reason for the
  // throw.
  auto ok = MakeHandler([](ResponseWriter&, Request&) {});
  EXPECT_THROW(mux.Handle("", ok), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/a", ok), std::invalid_argument);
  EXPECT_THROW(mux.Handle("a/", ok), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/b", nullptr), std::invalid_argument);
  EXPECT_THROW(mux.HandleFunc("/b", nullptr), std::invalid_argument);
  // A failed registration leaves the router as it was.
  EXPECT_EQ(Serve("GET", "/a").body, "/a");
  // "/b" was named only in calls that threw, so nothing may answer there.
  EXPECT_EQ(Serve("GET", "/b").status, 404);
}

// Patterns added while other threads route are seen, and nothing races.
TEST_F(MuxTest, RegisterWhileServing) {
  Register("/");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        Recorder w = Serve("GET", "/p/7/x");
        // Both answers are right, depending on whether "/p/7/" has been added yet. "/" was
        // registered before the threads began, so a 404 is not.
        if (w.status != 200 || (w.body != "/" && w.body != "/p/7/")) ADD_FAILURE() << w.body;
      }
    });
  }
  for (int i = 0; i < 200; ++i) Register("/p/" + std::to_string(i) + "/");
  stop = true;
  // The threads use the fixture's mux and must be finished before the test ends and destroys it.
  for (auto& t : readers) t.join();
  EXPECT_EQ(Serve("GET", "/p/7/x").body, "/p/7/");
  EXPECT_EQ(Serve("GET", "/p/150/").body, "/p/150/");
}

TEST(DefaultServeMux, HandlerRefersToTheProcessWideMux) {
  HandlerPtr h = DefaultServeMuxHandler();
  ASSERT_NE(h, nullptr);
  // The handler is the shared mux itself, not a copy, which is why the pattern added below is seen
  // through h, obtained earlier.
  EXPECT_EQ(h.get(), static_cast<Handler*>(&DefaultServeMux()));
  EXPECT_EQ(DefaultServeMuxHandler(), h);

  // This registration lasts as long as the process, and a duplicate would throw, so the pattern
  // must be one that nothing else uses.
  DefaultServeMux().HandleFunc("/default-mux-test", [](ResponseWriter& w, Request&) { (void)w.Write("d"); });
  Request r = MakeRequest("GET", "/default-mux-test");
  Recorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.body, "d");
}

}  // namespace
}  // namespace velport::http
