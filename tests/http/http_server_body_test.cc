// Request bodies: streamed to the handler (Content-Length and chunked, no
// size limit), 100-continue, and what happens to a body the handler leaves
// unread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::TestServer;

// Reads the whole body in small pieces and answers with its length and a
// checksum, so large bodies need not be echoed.
HandlerPtr Summer() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    char buf[777];
    uint64_t total = 0, sum = 0;
    for (;;) {
      auto [n, err] = r.body->Read(buf, sizeof buf);
      if (err) {
        WriteError(w, err.Message(), 400);
        return;
      }
      if (n == 0) break;
      for (size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      total += n;
    }
    // Trailer fields don't join the header the handler is reading.
    if (r.Headers.Has("Trailer")) (void)w.Write("trailer in header: ");
    (void)w.Write(std::to_string(total) + " " + std::to_string(sum));
  });
}

std::string Summary(const std::string& body) {
  uint64_t sum = 0;
  for (char c : body) sum = sum * 31 + static_cast<unsigned char>(c);
  return std::to_string(body.size()) + " " + std::to_string(sum);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

TEST(HttpServerBody, ContentLengthBodiesStreamWithoutLimit) {
  TestServer s(Summer());
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{3} << 20}) {
    const std::string body = Pattern(size);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    // Sent while the handler reads: nothing is buffered whole.
    std::thread sender([&] { c.Send(body); });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->body, Summary(body)) << size;
  }
}

TEST(HttpServerBody, ChunkedBodiesStream) {
  TestServer s(Summer());
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  const std::string body = Pattern(2 << 20);
  std::string wire;
  for (size_t off = 0, step = 1; off < body.size(); off += step, step = step * 3 + 1) {
    const size_t n = std::min(step, body.size() - off);
    char size[32];
    snprintf(size, sizeof size, "%zx;ext=1\r\n", n);
    wire += size + body.substr(off, n) + "\r\n";
  }
  wire += "0\r\nTrailer: x\r\n\r\n";
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::thread sender([&] {
    // Dribbled, so chunk headers get split across reads.
    for (size_t off = 0; off < wire.size(); off += 65537) c.Send(wire.substr(off, 65537));
  });
  auto r = c.Read();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Summary(body));
  // The connection is reusable after the trailer.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Summary("hi"));
}

TEST(HttpServerBody, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  TestServer s(Summer());
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Summary("hello"));
}

TEST(HttpServerBody, ExpectContinueUnreadGetsNoContinueAndCloses) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { WriteError(w, "no thanks", 413); }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServerBody, UnreadBodyIsDrainedUpToABoundElseTheConnectionCloses) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ignored your body"); }));
  struct Case {
    size_t size;
    bool chunked;
    bool reused;
  } cases[] = {
      {10, false, true},
      {200 << 10, false, true},
      {200 << 10, true, true},
      {1 << 20, false, false},
      {1 << 20, true, false},
  };
  for (const auto& k : cases) {
    const std::string body = Pattern(k.size);
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\n";
    if (k.chunked) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", body.size());
      req += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + body + "\r\n0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::thread sender([&] { c.Send(req); });
    auto r = c.Read();
    ASSERT_TRUE(r) << k.size;
    EXPECT_EQ(r->body, "ignored your body");
    if (k.reused) {
      sender.join();
      EXPECT_FALSE(r->Header("Connection")) << k.size;
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto again = c.Read();
      ASSERT_TRUE(again) << k.size;
      EXPECT_EQ(again->body, "ignored your body");
    } else {
      EXPECT_EQ(r->Header("Connection"), "close") << k.size;
      EXPECT_TRUE(c.WaitClosed()) << k.size;
      shutdown(c.fd(), SHUT_RDWR);  // unblocks the sender
      sender.join();
    }
  }
}

// Sends `head`, then body bytes as fast as the server takes them until it
// closes (or a bound); the bytes it took.
size_t SendUntilClosed(Conn& c, const std::string& head, bool readResponseFirst, std::optional<int>* status) {
  if (!c.Send(head)) return 0;
  if (readResponseFirst) {
    auto r = c.Read();
    if (r) *status = r->status;
  }
  const std::string chunk(64 << 10, 'z');
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sent < (size_t{2} << 30) && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return sent;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// After a refused or unread body the server drops a bounded amount of what
// the client still sends, then closes: not whatever a fast client can send
// in the time it lingers.
TEST(HttpServerBody, WhatIsDroppedAfterARefusedBodyIsBounded) {
  ServerOptions opt;
  opt.MaxBodyBytes = 1000;
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
                 if (r.Path == "/read") {
                   (void)r.ReadAll();  // fails at the limit: the server answers 413
                   return;
                 }
                 if (r.Path == "/refuse") return WriteError(w, "no thanks", 413);
                 (void)w.Write("ignored your body");
               }),
               opt);
  struct Case {
    const char* name;
    std::string head;
    bool responseFirst;  // the answer comes before the body is sent
    int status;
  } cases[] = {
      {"over MaxBodyBytes", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n", true, 413},
      {"refused by the handler", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n", true,
       413},
      {"left unread, chunked", "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n",
       false, 200},
  };
  for (const Case& k : cases) {
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    std::optional<int> status;
    const size_t sent = SendUntilClosed(c, k.head, k.responseFirst, &status);
    if (k.responseFirst) {
      EXPECT_EQ(status, k.status) << k.name;
    }
    // What the server dropped, plus what the two sockets' buffers held.
    EXPECT_LT(sent, size_t{64} << 20) << k.name;
  }
}

// A body that comes slowly after the handler has answered is not waited
// for for ever (there is no ReadTimeout here).
TEST(HttpServerBody, ASlowUnreadBodyIsNotWaitedForLong) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ignored your body"); }));
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (int i = 0; i < 600 && !stop; ++i) {
      if (::send(c.fd(), "1\r\nz\r\n", 6, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = c.Read(false, 20s);
  EXPECT_TRUE(c.WaitClosed(20s));
  stop = true;
  dripper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored your body");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST(HttpServerBody, ClientGoingAwayMidBodyIsAnErrorForTheHandler) {
  std::mutex mu;
  std::string seen;
  std::atomic<bool> done{false};
  TestServer s(MakeHandler([&](ResponseWriter&, Request& r) {
    auto [body, err] = r.ReadAll();
    std::lock_guard lk(mu);
    seen = std::to_string(body.size()) + ": " + err.Message();
    done = true;
  }));
  {
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly-this"));
  }
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, "9: unexpected EOF");
}

}  // namespace
}  // namespace velport::http
