/*
 * Checks the middleware that gives a request an ID: a well-formed incoming one is kept, anything
 * else gives way to a generated one, and the handler and the response must show the same value.
 * Most cases run in memory through a helper that wraps a probe handler, serves one request into a
 * recorder and returns both views of the ID. The rest check refused options, uniqueness across
 * threads, and the header on a real socket.
 */
#include "velport/http/request_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/recorder.h"
#include "support/test_server.h"

namespace velport::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Tests the shape only, 32 lowercase hex digits, so an incoming ID of that shape would pass as
// well; inputs meant to be refused must not have it.
bool Generated(std::string_view id) {
  static const std::regex kHex("^[0-9a-f]{32}$");
  return std::regex_match(std::string(id), kHex);
}

// What the handler inside saw and what went out, for the fields a request
// came with.
struct Seen {
  std::string inner;     // the request's ID inside
  std::string response;  // the response's
};

// The handler writes into `seen` by reference, so both halves are complete only after ServeHTTP
// returns. Fields go in with Add, which keeps a repeated name as two fields.
Seen Serve(const std::vector<std::pair<std::string, std::string>>& fields, RequestIDOptions o = {}) {
  Seen seen;
  auto h = RequestID(MakeHandler([&](ResponseWriter& w, Request& r) {
                       seen.inner = r.Headers.Get(o.Header);
                       (void)w.Write("x");
                     }),
                     o);
  Request r = MakeRequest("GET", "/");
  for (const auto& [k, v] : fields) r.Headers.Add(k, v);
  Recorder w;
  h->ServeHTTP(w, r);
  seen.response = w.sent.Get(o.Header);
  return seen;
}

TEST(RequestID, TakenReplacedOrGenerated) {
  const std::string longest(128, 'a');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* taken;  // nullptr: a new one is generated
  };
  // `taken` may point into `longest`, which therefore has to outlive the table. The limit is
  // tested from both sides: 128 bytes are kept, 129 are replaced.
  const Case cases[] = {
      {"none", {}, nullptr},
      {"taken", {{"X-Request-ID", "abc-123"}}, "abc-123"},
      {"name case-insensitive", {{"x-request-id", "Q.1~_"}}, "Q.1~_"},
      {"every token character", {{"X-Request-ID", "!#$%&'*+-.^_`|~09azAZ"}}, "!#$%&'*+-.^_`|~09azAZ"},
      {"128 bytes", {{"X-Request-ID", longest}}, longest.c_str()},
      {"129 bytes", {{"X-Request-ID", longest + "a"}}, nullptr},
      {"empty", {{"X-Request-ID", ""}}, nullptr},
      {"blank inside", {{"X-Request-ID", "a b"}}, nullptr},
      {"quote", {{"X-Request-ID", "a\"b"}}, nullptr},
      {"control byte", {{"X-Request-ID", "a\x01"}}, nullptr},
      {"non-ASCII", {{"X-Request-ID", "caf\xc3\xa9"}}, nullptr},
      {"a line break", {{"X-Request-ID", "a\r\nSet-Cookie: x"}}, nullptr},
      {"two fields", {{"X-Request-ID", "a"}, {"X-Request-ID", "b"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen s = Serve(c.fields);
    if (c.taken) {
      EXPECT_EQ(s.inner, c.taken);
    } else {
      EXPECT_TRUE(Generated(s.inner)) << s.inner;
    }
    // Holds for replaced IDs too: a refused value must not come back on the response.
    EXPECT_EQ(s.response, s.inner);
  }
}

TEST(RequestID, IgnoreIncomingAndOwnHeader) {
  RequestIDOptions o;
  o.IgnoreIncoming = true;
  Seen s = Serve({{"X-Request-ID", "abc"}}, o);
  EXPECT_TRUE(Generated(s.inner)) << s.inner;
  EXPECT_EQ(s.response, s.inner);

  // Clears IgnoreIncoming, or "t1" would be replaced as well.
  o = {};
  o.Header = "X-Trace";
  s = Serve({{"X-Trace", "t1"}, {"X-Request-ID", "other"}}, o);
  EXPECT_EQ(s.inner, "t1");
  EXPECT_EQ(s.response, "t1");
}

TEST(RequestID, Refusals) {
  auto ok = MakeHandler([](ResponseWriter&, Request&) {});
  // The throw comes while wrapping, before any request is served.
  EXPECT_THROW(RequestID(nullptr), std::invalid_argument);
  RequestIDOptions o;
  o.Header = "";
  EXPECT_THROW(RequestID(ok, o), std::invalid_argument);
  o.Header = "X Id";
  EXPECT_THROW(RequestID(ok, o), std::invalid_argument);
}

// Drawn on many threads at once, IDs never repeat.
TEST(RequestID, GeneratedIdsAreDistinctAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start: each appends to its own element, so no lock is needed.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewRequestID());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got)
    for (const auto& id : v) {
      EXPECT_TRUE(Generated(id)) << id;
      all.insert(id);
    }
  // A set drops duplicates, so one repeat among the 8 * 2000 = 16000 IDs would leave it short.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

// Over a real connection: the ID goes out on the response.
TEST(RequestID, OnTheWire) {
  // The handler echoes the ID it sees, so the body shows the request's side and the header the
  // response's.
  testing::TestServer s(RequestID(MakeHandler([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.Headers.Get("X-Request-ID"));
  })));
  auto res = testing::Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Request-ID: from-proxy\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("X-Request-ID"), "from-proxy");
  EXPECT_EQ(res->body, "from-proxy");
  // The blank makes the ID malformed; the request is still served, under a new one.
  res = testing::Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Request-ID: bad id\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->Header("X-Request-ID"));
  EXPECT_TRUE(Generated(*res->Header("X-Request-ID")));
  EXPECT_EQ(res->body, *res->Header("X-Request-ID"));
}

}  // namespace
}  // namespace velport::http
