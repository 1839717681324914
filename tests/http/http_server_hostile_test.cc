// Requests that the server refuses before any handler runs: smuggling
// attempts, oversized headers, malformed input and unsupported versions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::TestServer;

// Sends raw bytes over TCP and checks which requests the server turns away, with what status, and
// whether the connection ends afterwards. The fixture's handler counts its calls in calls_ and
// answers with the path, so a test can tell a refused request from a served one and see whether
// bytes behind a refusal were taken for a new request. The tests on empty lines and on header size
// check both sides of their limit. The last suite has its own server with a single loop and sends
// header blocks piece by piece on several connections.
struct Refusal {
  std::string name;
  std::string request;
  // The expected status, or 0 where no response is checked and only the end of the connection
  // counts.
  int status;
};

class HttpServerHostile : public ::testing::Test {
 protected:
  HttpServerHostile()
      : server_(MakeHandler([this](ResponseWriter& w, Request& r) {
          ++calls_;
          (void)w.Write("served " + r.Path);
        })) {}

  // Declared before server_, so it is constructed before and destroyed after the server whose
  // handler uses it. It is atomic because the handler runs on the server's threads while the test
  // reads it.
  std::atomic<int> calls_{0};
  TestServer server_;
};

TEST_F(HttpServerHostile, RefusedRequestsGetAnErrorAndAClose) {
  const Refusal cases[] = {
      // A body whose end is unknown would be read as the next request.
      {"te gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"te chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"te identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"te twice chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"cl and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and cl", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"differing cl", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"cl list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
      {"negative cl", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      // Unfolded here, perhaps not by a proxy in front: the two would differ.
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", 400},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bare lf", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"space in name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"http/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"http/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"http/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
      {"h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, since a refusal closes the one it came on.
    Conn conn = Conn::Tcp("127.0.0.1", server_.port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    if (c.status == 0) {
      // Found bad only inside the body, after the handler began: the
      // handler's read fails and the connection ends.
      std::string rest;
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10), &rest)) << c.name;
      continue;
    }
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    std::string rest;
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10), &rest)) << c.name;
    // In the "te gzip" case a complete GET /smuggled follows the refused head; an answer to it
    // would show up here.
    EXPECT_EQ(rest, "") << c.name << ": nothing after the refusal";
  }
  // The count runs over all the cases, and it has to be checked before the Fetch below, which adds
  // a call.
  EXPECT_EQ(calls_, 1) << "only the bad-chunk request reached the handler";
  // Other connections are served as before.
  auto ok = Fetch(server_.port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "served /after");
}

// A few empty lines (CRLF or bare LF) before a request line are ignored,
// before the first request and between later ones, however they arrive;
// the connection stays open.
TEST_F(HttpServerHostile, EmptyLinesBeforeARequestLineAreIgnored) {
  const std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent one after another
    // The paths whose answers must come back, in this order.
    std::vector<std::string> served;
  } cases[] = {
      {"one", {"\r\n" + a}, {"/a"}},
      {"the most", {"\r\n\r\n\r\n\r\n" + a}, {"/a"}},
      {"bare LF", {"\n\n" + a}, {"/a"}},
      {"mixed", {"\r\n\n\r\n" + a}, {"/a"}},
      {"between pipelined requests", {a + "\r\n\r\n" + b}, {"/a", "/b"}},
      {"after a body", {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n" + b}, {"/a", "/b"}},
      {"each request its own", {a + "\r\n\r\n\r\n\r\n" + b + "\r\n\r\n\r\n\r\n" + a}, {"/a", "/b", "/a"}},
      {"alone on a keep-alive connection", {a, "\r\n", "\r\n", b}, {"/a", "/b"}},
      {"a CRLF split", {"\r", "\n" + a, "\r", "\n", "\r", "\n" + b}, {"/a", "/b"}},
  };
  for (const Case& c : cases) {
    Conn conn = Conn::Tcp("127.0.0.1", server_.port());
    for (const std::string& part : c.parts) {
      ASSERT_TRUE(conn.Send(part)) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in reads of their own
    }
    for (const std::string& path : c.served) {
      auto r = conn.Read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, "served " + path) << c.name;
      // Persistence is the default in HTTP/1.1, so an answer that keeps the connection open
      // carries no Connection field.
      EXPECT_FALSE(r->Header("Connection")) << c.name;
    }
    // One more request shows that nothing left over from the case, such as a counted empty line or
    // a lone CR, spoils what follows.
    ASSERT_TRUE(conn.Send(b)) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name << ": the connection stays open";
    EXPECT_EQ(r->body, "served /b") << c.name;
  }
  // The bound counts across reads: a client can't keep an idle
  // connection open with empty lines.
  Conn conn = Conn::Tcp("127.0.0.1", server_.port());
  // Four empty lines pass in "the most" above, so the fifth is the one too many. "each request its
  // own" shows that the count starts again after a request: it has twelve CRLFs between its three
  // requests, four of them ending the first two heads.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn.Send("\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(conn.WaitClosed());
}

TEST_F(HttpServerHostile, RefusalHasAFixedForm) {
  auto r = Fetch(server_.port(), "GARBAGE\r\n\r\n");
  ASSERT_TRUE(r);
  // The whole response is compared, so an added field such as Date or Content-Length would fail
  // here. The body has no stated length and ends with the connection.
  EXPECT_EQ(r->raw,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request");
}

TEST_F(HttpServerHostile, HeaderBlockLimitIsOneMebibyte) {
  // Just under the limit is served.
  const std::string under = "GET /under HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) - 100, 'a') + "\r\n\r\n";
  Conn ok = Conn::Tcp("127.0.0.1", server_.port());
  ASSERT_TRUE(ok.Send(under));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /under");

  // Without the final empty line the header block never ends, so the server has to refuse it by
  // its size alone and not wait for the end.
  for (bool terminated : {true, false}) {
    std::string over = "GET /over HTTP/1.1\r\nHost: x\r\n";
    // Each line takes 613 to 616 bytes, so 2000 of them make over 1.2 million bytes, past the
    // limit of 1048576, though no single field is large.
    for (int i = 0; i < 2000; ++i) over += "X-Field-" + std::to_string(i) + ": " + std::string(600, 'b') + "\r\n";
    if (terminated) over += "\r\n";
    Conn c = Conn::Tcp("127.0.0.1", server_.port());
    ASSERT_TRUE(c.Send(over));
    r = c.Read();
    ASSERT_TRUE(r) << terminated;
    EXPECT_EQ(r->status, 431) << terminated;
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.WaitClosed());
  }
  // The one call is the /under request; neither of the oversized ones got to the handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(HttpServerHostile, PipelinedRequestAfterARefusalIsNotServed) {
  Conn c = Conn::Tcp("127.0.0.1", server_.port());
  // All three requests go out in one send. The second has two differing lengths, so there is no
  // telling whether its body ends after "a" or after "ab", and the bytes behind it can't be read
  // as a request.
  ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"
                     "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "served /first");
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  std::string rest;
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10), &rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace velport::http

namespace velport::http {
namespace {

// Connections of one loop whose headers arrive in parts, interleaved with
// each other's: each request keeps exactly its own line and fields, and a
// folded line is refused in whichever part it comes.
TEST(HeadersInParts, OnOneLoopTheyStayApart) {
  // The last argument, 1, gives the server a single loop, so that the connections below share it.
  testing::TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
                          std::string who;
                          // Joins the X-Who values in the order they came: a lost, repeated or
                          // foreign field changes the body, as in "a1,b1," for "a1,a2,".
                          for (const auto& [n, v] : r.Headers.Fields())
                            if (EqualFold(n, "X-Who")) who += v + ",";
                          (void)w.Write(r.Method + " " + r.Path + " " + who);
                        }),
                        1);
  testing::Conn a = testing::Conn::Tcp("127.0.0.1", s.port());
  testing::Conn b = testing::Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(a.Send("PUT /a HTTP/1.1\r\nHost: x\r\nX-Who: a1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: x\r\nX-Who: b1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(a.Send("X-Who: a2\r\nX-Pad: 1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Ends the header block of b while that of a, begun earlier, is still open.
  ASSERT_TRUE(b.Send("X-Who: b2\r\n\r\n"));
  auto rb = b.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "GET /b b1,b2,");
  // The empty line alone completes a, whose fields came in two earlier parts.
  ASSERT_TRUE(a.Send("\r\n"));
  auto ra = a.Read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body, "PUT /a a1,a2,");

  testing::Conn f = testing::Conn::Tcp("127.0.0.1", s.port());
  // The line starting with a space is the folded one. It comes in the first part, before the
  // header block is complete.
  ASSERT_TRUE(f.Send("GET /f HTTP/1.1\r\nHost: x\r\nX-Who: f1\r\n folded\r\nX-Next: 1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(f.Send("X-Last: 1\r\n\r\n"));
  auto rf = f.Read();
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->status, 400);
}

}  // namespace
}  // namespace velport::http
