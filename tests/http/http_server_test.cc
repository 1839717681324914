// The HTTP/1.x server at the byte level: response completion, keep-alive,
// pipelining and the request as a handler sees it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/internal/loop/read_buffer.h"
#include "velport/http/mux.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::TestServer;
using internal::kReadBufferSize;

// Sends hand-written requests to a TestServer and checks the responses down to their framing,
// mostly with a handler made for the one test. Fetch serves where one exchange is enough; a Conn
// is kept where the state of the connection matters. Many tests send a further request on the same
// Conn, because a body that was framed wrongly would spoil the next response, or wait for the
// close where the connection must not be reused. Handlers run on the server's threads, so what
// they change for a test to read is atomic or guarded by a mutex.
constexpr char kDatePattern[] = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT";

// The lambda holds its own copy of the text, because it runs after this function has returned.
HandlerPtr Body(std::string body) {
  return MakeHandler([body](ResponseWriter& w, Request&) { (void)w.Write(body); });
}

TEST(HttpServer, ShortBodyGetsDateLengthAndSniffedType) {
  TestServer s(Body("hello\n"));
  auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  // regex_match has to cover the whole response, so this fixes the order of the fields and rules
  // out extra ones. Only the date is matched by a pattern, as it changes from run to run.
  EXPECT_TRUE(std::regex_match(r->raw, std::regex(std::string("HTTP/1\\.1 200 OK\r\nDate: ") + kDatePattern +
                                                  "\r\nContent-Length: 6\r\n"
                                                  "Content-Type: text/plain; charset=utf-8\r\n\r\nhello\n")))
      << r->raw;
}

TEST(HttpServer, ContentTypeIsSniffedOnlyWhenUnset) {
  struct Case {
    // The binary case passes an explicit length, since a string built from the bare literal would
    // stop at its leading NUL and be empty.
    std::string body;
    std::string setType;  // set by the handler when not empty
    // nullopt means that the field must be absent: with an empty body there is nothing to sniff.
    std::optional<std::string> want;
  } cases[] = {
      {"<html><body>hi</body></html>", "", "text/html; charset=utf-8"},
      {std::string("\x00\x01\x02\x03", 4), "", "application/octet-stream"},
      {"{\"a\":1}", "application/json", "application/json"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TestServer s(MakeHandler([&c](ResponseWriter& w, Request&) {
      if (!c.setType.empty()) w.Headers().Set("Content-Type", c.setType);
      (void)w.Write(c.body);
    }));
    auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Type"), c.want) << c.body;
    // Holds for the empty body too, which is sent with a length of "0".
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(HttpServer, LongBodyIsChunkedOn11AndCloseDelimitedOn10) {
  const std::string big(10000, 'a');
  // 4096 bytes in one write are still sent with a Content-Length, while the 10000 bytes of big are
  // too many for that.
  const std::string fits(4096, 'b');
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/fits") {
      (void)w.Write(fits);
      return;
    }
    // In pieces, as a streaming handler writes.
    for (size_t i = 0; i < big.size(); i += 1000) (void)w.Write(std::string_view(big).substr(i, 1000));
  }));

  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The head goes out before the handler has written everything, so the total isn't known yet and
  // can't be stated.
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_EQ(r->body, big);
  // The same connection serves on: the chunked body ended cleanly.
  ASSERT_TRUE(c.Send("GET /fits HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "4096");
  EXPECT_EQ(r->body, fits);

  Conn old = Conn::Tcp("127.0.0.1", s.port());
  // HTTP/1.0 has no chunked coding, so a body of unknown length can only end with the connection.
  // That is why the server can't grant the keep-alive asked for here.
  ASSERT_TRUE(old.Send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Header("Transfer-Encoding"));
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_NE(r->Header("Connection"), "keep-alive");
  EXPECT_EQ(r->body, big);  // read to the close
}

TEST(HttpServer, ABodyWrittenInOneLargeWriteIsFramedAndSniffed) {
  // Past the buffer at once: the head goes out with the write, and the
  // type still comes from the body's first bytes.
  const std::string page = "<html><body>" + std::string(10000, 'x') + "</body></html>";
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    // The page has 12 + 10000 + 14 = 10026 bytes. For /held, 100 are written first and the other
    // 9926 in one write, so the head has to go out ahead of the held bytes and those ahead of the
    // rest.
    if (r.Path == "/held") (void)w.Write(page.substr(0, 100));  // a few bytes held first
    (void)w.Write(r.Path == "/held" ? page.substr(100) : page);
  }));
  for (const char* path : {"/", "/held"}) {
    SCOPED_TRACE(path);
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->body, page);
    // Goes over the connection that has just carried the chunked body, so it also shows that the
    // body ended where the client expected.
    ASSERT_TRUE(c.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The flag tells the client that no body follows, whatever framing the head announces.
    r = c.Read(/*head=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, "");

    Conn old = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(old.Send(std::string("GET ") + path + " HTTP/1.0\r\n\r\n"));
    r = old.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, page);  // read to the close
  }
}

TEST(HttpServer, FlushSendsTheHeadAndChunksAShortBody) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    (void)w.Write("part1");
    // Sends the head while the length is still open, so even this body of ten bytes has to be
    // chunked.
    w.Flush();
    (void)w.Write("part2");
  }));
  auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "part1part2");
  // The two writes stay two chunks of five bytes each, and the chunk of size 0 ends the body.
  EXPECT_NE(r->raw.find("\r\n\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos) << r->raw;
}

TEST(HttpServer, HandlerContentLengthIsHonouredAndEnforced) {
  std::atomic<bool> overflowRefused{false};
  std::atomic<bool> returned{false};
  const std::string big(9000, 'z');
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/short") {
      // Ten bytes are promised and five written. On a connection kept open, the client would take
      // the first five bytes of the next response for the missing ones.
      w.Headers().Set("Content-Length", "10");
      (void)w.Write("12345");  // fewer than declared: the connection can't be reused
      return;
    }
    // With the length declared, even 9000 bytes go out unchunked. The writes of 5000 and 4000 use
    // it up exactly, so the single "x" after them is one byte too many and has to return an error.
    w.Headers().Set("Content-Length", std::to_string(big.size()));
    (void)w.Write(std::string_view(big).substr(0, 5000));
    (void)w.Write(std::string_view(big).substr(5000));
    overflowRefused = !!w.Write("x").err;
    // Set last: once the test sees it, overflowRefused already holds its final value.
    returned = true;
  }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "9000");
  EXPECT_FALSE(r->Header("Transfer-Encoding"));
  EXPECT_EQ(r->body, big);
  // The client may have the whole body before the handler's last write.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(overflowRefused);

  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string rest;
  // Collects the raw bytes up to the close, since a response that lacks part of its declared body
  // can't be read as a complete one.
  EXPECT_TRUE(c.WaitClosed(10s, &rest));
  EXPECT_NE(rest.find("Content-Length: 10\r\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("\r\n\r\n12345"), std::string::npos) << rest;
}

TEST(HttpServer, HeadGetsTheSameHeadersWithoutBody) {
  TestServer s(Body("hello\n"));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The head states a length of 6 though no body follows; without the flag the client would wait
  // for those bytes.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->Header("Content-Length"), "6");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(head->body.empty());
  // No stray body bytes: the next response starts right where the head ended.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, "hello\n");
}

TEST(HttpServer, BodilessStatusesSendNoBody) {
  for (int status : {204, 304}) {
    std::atomic<bool> writeRefused{false};
    TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
      w.WriteHeader(status);
      writeRefused = !!w.Write("nope").err;
    }));
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    // Two requests at once: a stray body byte after the first response would stand in front of the
    // second status line.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      auto r = c.Read();
      ASSERT_TRUE(r) << status;
      EXPECT_EQ(r->status, status);
      // A length of "0" isn't expected here either: the two statuses carry no length at all.
      EXPECT_FALSE(r->Header("Content-Length"));
      EXPECT_FALSE(r->Header("Content-Type"));
      EXPECT_TRUE(r->body.empty());
    }
    EXPECT_TRUE(writeRefused);
  }
}

TEST(HttpServer, StatusAndHeadersFromTheHandler) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("X-Thing", "1");
    // Fixes the status and the fields; the body written later goes out under this 418.
    w.WriteHeader(418);
    w.Headers().Set("X-Late", "ignored");  // after WriteHeader: no effect
    w.WriteHeader(500);                    // ignored as well
    (void)w.Write("short and stout");
  }));
  auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 418 I'm a teapot");
  EXPECT_EQ(r->Header("X-Thing"), "1");
  EXPECT_FALSE(r->Header("X-Late"));
  EXPECT_EQ(r->body, "short and stout");
}

TEST(HttpServer, InterimResponsesGoOutBeforeTheFinalOne) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Link", "</style.css>; rel=preload");
    // An interim status doesn't settle the response: the Write that follows still starts a 200 of
    // its own.
    w.WriteHeader(103);
    (void)w.Write("final");
  }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The interim response is read as a message of its own, so the final one needs a second Read.
  auto hints = c.Read();
  ASSERT_TRUE(hints);
  // Only the handler's field is sent: there is no Date, no length and no type.
  EXPECT_EQ(hints->raw, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
}

TEST(HttpServer, KeepAliveAndConnectionClose) {
  struct Case {
    std::string name;
    std::string request;
    bool staysOpen;
    // The server names the connection's fate only where it departs from the default of the
    // request's version: staying open in 1.1, closing in 1.0. nullopt stands for no field.
    std::optional<std::string> connection;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, std::nullopt},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, std::nullopt},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  TestServer s(Body("hello\n"));
  for (const auto& c : cases) {
    Conn conn = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    // The status line says HTTP/1.1 even to a 1.0 client.
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(r->Header("Connection"), c.connection) << c.name;
    EXPECT_EQ(r->body, "hello\n") << c.name;
    if (c.staysOpen) {
      // Only a second answer on the same connection proves that it was really kept open.
      ASSERT_TRUE(conn.Send(c.request)) << c.name;
      auto again = conn.Read();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->body, "hello\n") << c.name;
    } else {
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
}

TEST(HttpServer, HandlerAskingForCloseClosesTheConnection) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Connection", "close");
    (void)w.Write("bye");
  }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  // The handler's own field must not be followed by a second one added by the server.
  EXPECT_EQ(r->raw.find("Connection: close\r\nConnection"), std::string::npos);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path); }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  std::string batch;
  for (int i = 0; i < 40; ++i) batch += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 40; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    // The body repeats the path, so a swapped, lost or doubled answer shows at its index.
    EXPECT_EQ(r->body, "/r" + std::to_string(i));
  }
}

// Readiness is edge-triggered: bytes left in the socket after a read that
// filled the buffer, or that came while a handler ran, bring no new event.
TEST(HttpServer, NoBytesAreLeftWaitingInTheSocket) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    // Keeps the handler busy long enough for the test to send another request meanwhile.
    if (r.Path == "/slow") std::this_thread::sleep_for(50ms);
    auto [body, err] = r.ReadAll();
    (void)w.Write(r.Path + " " + std::to_string(body.size()) + " " + std::to_string(r.Headers.Get("X-Big").size()));
  }));
  // All the steps share this connection, so bytes left over by one step would upset the next.
  Conn c = Conn::Tcp("127.0.0.1", s.port());

  // A pipelined batch several times the read buffer, sent at once.
  std::string batch;
  // The requests are 29 to 31 bytes long, 18490 bytes in all.
  for (int i = 0; i < 600; ++i) batch += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 600; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    // The two zeros are the sizes of the body and of X-Big. The test stops at the first mismatch,
    // since every later answer would be off as well.
    ASSERT_EQ(r->body, "/r" + std::to_string(i) + " 0 0");
  }

  // A header block and a body larger than the buffer, each with the next
  // request right behind it.
  const std::string big(40000, 'b');
  ASSERT_TRUE(c.Send("GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\nGET /after-h HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x') +
                     "GET /after-b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Each text is the path, the body size and the size of X-Big. The two /after requests show that
  // the large message before them was consumed to its end and no further.
  for (const char* want : {"/h 0 40000", "/after-h 0 0", "/b 100000 0", "/after-b 0 0"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }

  // The next request arrives while the handler is still busy.
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // 10 ms is well within the 50 ms that the /slow handler sleeps, so /next arrives while it runs.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"/slow 0 0", "/next 0 0"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

// The same, with the bytes in parts that come apart (each part a read of
// its own, a new event for the next), and a request of exactly the read
// buffer's size, which fills the first read with nothing left behind it.
TEST(HttpServer, RequestsInPartsAndOfTheBufferSizeAreServed) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    (void)w.Write(r.Path + " " + std::to_string(body.size()));
  }));
  // "GET /exact HTTP/1.1\r\nHost: x\r\nX-Pad: ...\r\n\r\n" of `size` bytes.
  const auto sized = [](size_t size) {
    const std::string head = "GET /exact HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    // The padding makes up what the head and the closing four bytes leave. The head has 37 bytes,
    // so a size of 100 gives 59 letters: 37 + 59 + 4. A size below 41 would wrap the unsigned
    // subtraction.
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // sent one by one, a pause between
    std::vector<std::string> want;   // the bodies, in order
  } cases[] = {
      {"head split in the request line", {"GET /a HT", "TP/1.1\r\nHost: x\r\n\r\n"}, {"/a 0"}},
      {"head split before the blank line", {"GET /a HTTP/1.1\r\nHost: x\r\n", "\r\n"}, {"/a 0"}},
      {"body after the head", {post, "hello"}, {"/b 5"}},
      {"body in parts", {post + "he", "l", "lo"}, {"/b 5"}},
      {"pipelined, the second split", {get + "GET /a HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, {"/a 0", "/a 0"}},
      {"exactly the buffer", {sized(kReadBufferSize)}, {"/exact 0"}},
      {"the buffer, then more", {sized(kReadBufferSize), get}, {"/exact 0", "/a 0"}},
      {"twice the buffer", {sized(2 * kReadBufferSize)}, {"/exact 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Conn::Tcp("127.0.0.1", s.port());
    for (const std::string& part : c.parts) {
      ASSERT_TRUE(conn.Send(part));
      // The pause keeps the parts from being joined into a single read.
      std::this_thread::sleep_for(20ms);
    }
    for (const std::string& want : c.want) {
      auto r = conn.Read();
      ASSERT_TRUE(r) << want;
      EXPECT_EQ(r->body, want);
    }
    // And the connection still serves the next request.
    ASSERT_TRUE(conn.Send(get));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/a 0");
  }
}

// A client that half-closes right behind its request (FIN in the same
// read as the bytes) gets its answer, and then the connection ends.
TEST(HttpServer, HalfCloseAfterTheRequestEndsTheConnection) {
  TestServer s(Body("x"));
  for (const char* when : {"with the request", "after the response"}) {
    SCOPED_TRACE(when);
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // SHUT_WR ends only the sending side: the server sees the end of input, while the client can
    // still read its answer.
    if (std::string(when) == "with the request") ::shutdown(c.fd(), SHUT_WR);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    // Here the end of input reaches a connection that is idle after its answer, and the server has
    // to close that one too.
    if (std::string(when) != "with the request") ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  }
}

TEST(HttpServer, RequestFieldsAsTheHandlerSeesThem) {
  std::mutex mu;
  std::vector<Request> seen;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    // The test looks at the requests after the handlers have returned, so it needs copies.
    Request copy = r;
    // The body belongs to the exchange in progress, so the kept copy lets go of it.
    copy.body = nullptr;
    std::lock_guard lk(mu);
    // Stored before the answer is written: once the client has read an answer, the copy for it is
    // in place. As the requests go one after another, the copies are in the order sent.
    seen.push_back(copy);
    (void)w.Write("ok");
  }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nx-a: 2\r\n"
                     "Content-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(c.Read());
  ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "1\r\na\r\n0\r\n\r\n"));
  ASSERT_TRUE(c.Read());
  // The target is a full URL here, so the host comes from it and the Host field is passed over.
  ASSERT_TRUE(Fetch(s.port(), "GET http://other.example:8080/p?q HTTP/1.0\r\nHost: ignored\r\n\r\n"));

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  const Request& a = seen[0];
  EXPECT_EQ(a.Method, "POST");
  EXPECT_EQ(a.RequestURI, "/a%20b/c?x=1&y=%20");
  // The path is decoded, "%20" to a space, while RequestURI and RawQuery keep the escapes as sent.
  EXPECT_EQ(a.Path, "/a b/c");
  EXPECT_EQ(a.RawQuery, "x=1&y=%20");
  EXPECT_EQ(a.Proto, "HTTP/1.1");
  EXPECT_EQ(a.ProtoMajor, 1);
  EXPECT_EQ(a.ProtoMinor, 1);
  EXPECT_EQ(a.Host, "example.com");
  EXPECT_TRUE(std::regex_match(a.RemoteAddr, std::regex("127\\.0\\.0\\.1:[0-9]+"))) << a.RemoteAddr;
  EXPECT_EQ(a.ContentLength, 3);
  EXPECT_FALSE(a.Close);
  // Host, X-A, x-a and Content-Length: fields whose names differ only in case stay separate
  // entries.
  ASSERT_EQ(a.Headers.Fields().size(), 4u);
  // The lookup ignores case and returns the first of several values.
  EXPECT_EQ(a.Headers.Get("x-a"), "1");

  const Request& b = seen[1];
  // -1 stands for a length that isn't known beforehand, as with a chunked body.
  EXPECT_EQ(b.ContentLength, -1);
  EXPECT_TRUE(b.Close);
  EXPECT_EQ(b.Path, "/up");
  EXPECT_EQ(b.RawQuery, "");

  const Request& c3 = seen[2];
  EXPECT_EQ(c3.Proto, "HTTP/1.0");
  EXPECT_EQ(c3.ProtoMinor, 0);
  EXPECT_EQ(c3.Host, "other.example:8080");
  EXPECT_EQ(c3.Path, "/p");
  EXPECT_EQ(c3.RawQuery, "q");
  // Closing is the default for a 1.0 request that doesn't ask for keep-alive.
  EXPECT_TRUE(c3.Close);
}

TEST(HttpServer, OptionsStarIsAnsweredByTheServer) {
  std::atomic<int> calls{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
    ++calls;
    // The handler answers 400, so the 200 expected below can't have come from it.
    WriteError(w, "handler", 400);
  }));
  auto r = Fetch(s.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(calls, 0);
  // Other methods with "*" go to the handler.
  auto get = Fetch(s.port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 400);
  EXPECT_EQ(calls, 1);
}

TEST(HttpServer, NullHandlerServesTheDefaultRouter) {
  // The pattern ends in a slash and so covers the paths below it, such as the /x requested here.
  DefaultServeMux().HandleFunc("/http-server-test/", [](ResponseWriter& w, Request&) { (void)w.Write("routed"); });
  TestServer s(nullptr);
  auto r = Fetch(s.port(), "GET /http-server-test/x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "routed");
}

TEST(HttpServer, ThrowingHandlerGets500OrClosesItsConnectionOnly) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw-before") {
      (void)w.Write("partial");  // still buffered: nothing has gone out
      throw std::runtime_error("boom");
    }
    if (r.Path == "/throw-after") {
      // Promises 100 bytes of which 7 are sent, so a client can tell that the response was cut
      // short.
      w.Headers().Set("Content-Length", "100");
      (void)w.Write("partial");
      // Once the head is out, the status can't be turned into a 500 any more.
      w.Flush();
      throw std::runtime_error("boom");
    }
    (void)w.Write("fine");
  }));
  {
    // Nothing sent yet: an answer, and the connection closes after it.
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    // A second request is already waiting behind the failing one. It must go unanswered, which the
    // empty rest below confirms.
    ASSERT_TRUE(c.Send("GET /throw-before HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The "partial" text that was still held is dropped and doesn't appear before the error text.
    EXPECT_EQ(r->body, "Internal Server Error\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(10s, &rest));
    EXPECT_EQ(rest, "");
  }
  {
    // The head is out: the response is cut where it stands.
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("GET /throw-after HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string rest;
    EXPECT_TRUE(c.WaitClosed(10s, &rest));
    EXPECT_NE(rest.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << rest;
    // Nothing comes after the flushed bytes, neither an error text nor padding up to the declared
    // length.
    EXPECT_TRUE(rest.ends_with("\r\n\r\npartial")) << rest;
  }
  // A new connection is served as usual, so the exceptions ended neither the server nor its loops.
  auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, ServesUnixSocketsWithAtAsRemoteAddr) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velport-http-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp fills in the name in place and needs the terminator.
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  const std::string path = std::string(buf.data()) + "/s.sock";
  std::string remote;
  std::mutex mu;
  {
    TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                   std::lock_guard lk(mu);
                   remote = r.RemoteAddr;
                   (void)w.Write("unix ok");
                 }),
                 0, path);
    Conn c = Conn::Unix(path);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "unix ok");
  }
  std::lock_guard lk(mu);
  // The client's socket isn't bound to a path, so there is no peer address to report and "@" takes
  // its place.
  EXPECT_EQ(remote, "@");
  // rmdir removes only an empty directory, so it comes after the block in which the server with
  // its socket lives.
  rmdir(buf.data());
}

// A 1.0 message with a transfer coding is served, but its connection is
// not trusted with another message (the framing of the next is unsure).
TEST(HttpServer, Http10WithTransferEncodingIsServedThenClosed) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    (void)w.Write(err ? "error" : body);
  }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // The client asked for keep-alive, and the answer must not promise it.
  EXPECT_NE(r->Header("Connection"), "keep-alive");
  EXPECT_TRUE(c.WaitClosed(10s));
}

}  // namespace
}  // namespace velport::http
