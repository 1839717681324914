// The server's limits and time limits (ServerOptions): each closes or
// answers the connection that passes it while other clients are served,
// and nothing happens to a slow client when none is set.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/base/context.h"
#include "velport/http/body_limit.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::TestServer;

HandlerPtr EchoLength() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path == "/big") {
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 64; ++i)
        if (w.Write(chunk).err) return;
      return;
    }
    auto [body, err] = r.ReadAll();
    if (err) return;  // the server answers for a handler that gave up
    (void)w.Write(std::to_string(body.size()));
  });
}

HandlerPtr Hi() {
  return MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("hi"); });
}

void ExpectOthersServed(int port) {
  auto r = Fetch(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

struct TimeoutCase {
  const char* name;
  ServerOptions options;
  std::string send;      // what the slow client sends, then it waits
  int expectStatus;      // what it gets before the close; 0: nothing
};

ServerOptions With(std::chrono::nanoseconds ServerOptions::*field, std::chrono::nanoseconds v) {
  ServerOptions o;
  o.Threads = 2;
  o.*field = v;
  return o;
}

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeouts, CloseTheSlowClientAndServeTheOthers) {
  const TimeoutCase& c = GetParam();
  TestServer s(EchoLength(), c.options);
  Conn slow = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(slow.ok());
  if (!c.send.empty()) {
    ASSERT_TRUE(slow.Send(c.send));
  }
  ExpectOthersServed(s.port());
  if (c.expectStatus != 0) {
    auto r = slow.Read(false, 10s);
    ASSERT_TRUE(r) << "no answer before the close";
    EXPECT_EQ(r->status, c.expectStatus);
  }
  EXPECT_TRUE(slow.WaitClosed(10s));
  ExpectOthersServed(s.port());
}

INSTANTIATE_TEST_SUITE_P(
    Each, Timeouts,
    ::testing::Values(
        TimeoutCase{"SlowHeader", With(&ServerOptions::ReadHeaderTimeout, 200ms), "GET / HTTP/1.1\r\nHost: x\r\n", 408},
        TimeoutCase{"SilentNewConnection", With(&ServerOptions::ReadHeaderTimeout, 200ms), "", 0},
        TimeoutCase{"SlowBody", With(&ServerOptions::ReadTimeout, 300ms),
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", 408},
        TimeoutCase{"SlowChunkedBody", With(&ServerOptions::ReadTimeout, 300ms),
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 408},
        TimeoutCase{"IdleKeepAlive", With(&ServerOptions::IdleTimeout, 200ms), "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                    200}),
    [](const auto& i) { return std::string(i.param.name); });

// A keep-alive connection moves between limits of different lengths:
// idle (long) after each response, header (short) from a request's first
// byte. Each holds as set: the idle one closes no sooner than it says,
// and a header limit that comes sooner than the idle one is kept too.
TEST(TimeLimits, EachHoldsAsAConnectionMovesBetweenThem) {
  using Clock = std::chrono::steady_clock;
  ServerOptions o;
  o.Threads = 2;
  o.ReadHeaderTimeout = 200ms;
  o.IdleTimeout = 4s;
  TestServer s(Hi(), o);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // Requests closer together than the header limit never hit it.
  Conn busy = Conn::Tcp("127.0.0.1", s.port());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(busy.Send(get));
    auto r = busy.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(150ms);
  }

  // Idle past the header limit (the connection's timer looks again then,
  // and next a second on), then half a header: 408 at the header limit
  // (0.2 s), not when the timer looks again (0.9 s).
  Conn slow = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(slow.Send(get));
  ASSERT_TRUE(slow.Read());
  std::this_thread::sleep_for(300ms);
  const auto firstByte = Clock::now();
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  auto r = slow.Read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_LT(Clock::now() - firstByte, 700ms);

  // Idle after a response: open past the header limit and past the
  // connection's first timer (a second or so), closed at the idle limit.
  Conn idle = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(idle.Send(get));
  ASSERT_TRUE(idle.Read());
  const auto answered = Clock::now();
  EXPECT_FALSE(idle.WaitClosed(2500ms));
  EXPECT_TRUE(idle.WaitClosed(10s));
  // The server counts from when its response left, a little before the
  // client had read it.
  EXPECT_GE(Clock::now() - answered, 4s - 100ms);
  ExpectOthersServed(s.port());
}

// A client that never reads its response: the handler's writes fail at
// the write time limit, and the connection goes.
TEST(WriteTimeout, ClientThatStopsReadingIsClosed) {
  std::atomic<bool> failed{false};
  ServerOptions o;
  o.Threads = 2;
  o.WriteTimeout = 300ms;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.Path != "/big") {
                   (void)w.Write("ok");
                   return;
                 }
                 const std::string chunk(1 << 20, 'x');
                 for (int i = 0; i < 256; ++i) {
                   if (w.Write(chunk).err) {
                     failed = true;
                     return;
                   }
                 }
               }),
               o);
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  int small = 4096;
  ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!failed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(failed);
  ExpectOthersServed(s.port());
}

// No time limit set: a slow client keeps its connection.
TEST(NoTimeouts, SlowClientsStay) {
  TestServer s(EchoLength(), 2);
  Conn slow = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost"));
  EXPECT_FALSE(slow.WaitClosed(700ms));
  ASSERT_TRUE(slow.Send(": x\r\n\r\n"));
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Limits, HeaderAndBodySizes) {
  std::mutex mu;
  std::vector<int> replies;
  ServerOptions o;
  o.Threads = 2;
  o.MaxHeaderBytes = 1024;
  o.MaxBodyBytes = 10;
  o.OnServerReply = [&](const ServerReply& r) {
    std::lock_guard lk(mu);
    replies.push_back(r.Status);
  };
  TestServer s(EchoLength(), o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a", 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n6\r\nworld!\r\n0\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    auto r = Fetch(s.port(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    if (c.status != 200) {
      EXPECT_EQ(r->Header("Connection"), "close");
    }
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(replies, (std::vector<int>{431, 413, 413}));
}

// MaxBodyBytes on both protocols, with the one error value a handler tests
// for: a body known or found to be too large gets 413, whether the
// handler answers for it or leaves that to the server.
TEST(Limits, BodyLimitGives413OnBothProtocols) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::mutex mu;
  std::vector<int> replies;
  ServerOptions o;
  o.Threads = 2;
  o.MaxBodyBytes = 1000;
  o.OnServerReply = [&](const ServerReply& r) {
    std::lock_guard lk(mu);
    replies.push_back(r.Status);
  };
  auto handler = MakeHandler([](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    if (err && r.Path == "/silent") return;  // the server answers for it
    if (err) return err.Is(ErrBodyTooLarge) ? BodyTooLarge(w, r) : WriteError(w, err.Message(), 400);
    (void)w.Write(std::to_string(body.size()));
  });
  TestServer plain(handler, o);
  testing::HttpsTestServer tls(handler, o, certs);
  struct Case {
    const char* path;
    size_t size;
    bool declared;  // a Content-Length (else chunked, or none over HTTP/2)
    int status;
  } cases[] = {
      {"/", 1000, true, 200},   {"/", 1000, false, 200},  {"/", 5000, true, 413},
      {"/", 5000, false, 413},  {"/silent", 5000, true, 413}, {"/silent", 5000, false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + (c.declared ? " declared" : " undeclared"));
    const std::string body(c.size, 'b');
    std::string req = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\n";
    if (c.declared) {
      req += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    } else {
      std::ostringstream hex;
      hex << std::hex << c.size;
      req += "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
    }
    auto r1 = Fetch(plain.port(), req);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, c.status) << "HTTP/1.1";
    testing::H2Client h2(tls.port());
    ASSERT_TRUE(h2.ok());
    const int32_t id = h2.Request(c.path, &body, c.size, c.declared);
    h2.Finish(id, "");
    ASSERT_TRUE(h2.Pump([&] { return h2.At(id).closed; }, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(h2.At(id).status, c.status) << "HTTP/2";
    if (c.status == 200) {
      EXPECT_EQ(h2.At(id).body, std::to_string(c.size));
    }
  }
  std::lock_guard lk(mu);
  // The server's own answers: the two silent handlers, on each protocol.
  EXPECT_EQ(replies, (std::vector<int>{413, 413, 413, 413}));
}

// At the limit the server stops accepting: the next client waits in the
// backlog and is served once a connection closes.
TEST(Limits, MaxConnectionsLeavesNewOnesInTheBacklog) {
  ServerOptions o;
  o.Threads = 2;
  o.MaxConnections = 2;
  TestServer s(EchoLength(), o);
  Conn a = Conn::Tcp("127.0.0.1", s.port());
  Conn b = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Read());
  Conn waiting = Conn::Tcp("127.0.0.1", s.port());  // the kernel completes it; nobody accepts it
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.Read(false, 500ms));
  { Conn gone = std::move(a); }
  auto r = waiting.Read(false, 10s);
  ASSERT_TRUE(r) << "not served after a slot freed";
  EXPECT_EQ(r->status, 200);
}

// A TLS client that connects and says nothing is closed at the header
// time limit; garbage handshakes are logged at a bounded rate.
TEST(TlsLimits, SilentClientClosedAndHandshakeErrorsRateLimited) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  o.Threads = 2;
  o.ReadHeaderTimeout = 200ms;
  o.ErrorLog = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  testing::HttpsTestServer s(Hi(), o, certs);
  const int port = s.port();
  {
    Conn silent = Conn::Tcp("127.0.0.1", port);
    EXPECT_TRUE(silent.WaitClosed(10s));
  }
  for (int i = 0; i < 40; ++i) {
    Conn bad = Conn::Tcp("127.0.0.1", port);
    ASSERT_TRUE(bad.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    (void)bad.WaitClosed(10s);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 10u) << "every handshake error was logged";
  }
  (void)s.Stop();  // before `lines` goes
}

// An HTTP/2 session with no stream in progress for IdleTimeout is told to
// go away and closed.
TEST(TlsLimits, IdleHttp2SessionGetsGoawayAndCloses) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  ServerOptions o;
  o.Threads = 2;
  o.IdleTimeout = 200ms;
  testing::HttpsTestServer s(Hi(), o, certs);
  {
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    const int32_t id = c.Request("/");
    const auto until = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, until));
    EXPECT_EQ(c.At(id).body, "hi");
    EXPECT_TRUE(c.Pump([&] { return c.Ended(); }, until));
    EXPECT_GE(c.Goaways(), 1);
  }
  {
    // One request at a time, each well within the idle limit after the
    // last, for twice the limit in all: the session stays; idle after
    // them, it goes, and not at once.
    o.IdleTimeout = 600ms;
    testing::HttpsTestServer s2(Hi(), o, certs);
    testing::H2Client c(s2.port());
    ASSERT_TRUE(c.ok());
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 8; ++i) {
      const int32_t id = c.Request("/");
      ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, until));
      EXPECT_EQ(c.At(id).body, "hi");
      (void)c.Pump([] { return false; }, std::chrono::steady_clock::now() + 150ms);  // idle a while
      ASSERT_FALSE(c.Ended()) << "closed while in use, after request " << i;
      EXPECT_EQ(c.Goaways(), 0);
    }
    const auto idle = std::chrono::steady_clock::now() - 150ms;
    EXPECT_TRUE(c.Pump([&] { return c.Ended(); }, until));
    EXPECT_GE(c.Goaways(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - idle, 300ms);
  }
}

}  // namespace
}  // namespace velport::http
