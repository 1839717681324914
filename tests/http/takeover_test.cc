// A handler takes its HTTP/1.x connection over (ResponseWriter::TakeOver):
// it gets the bytes after its request and the client's stream from then
// on, the server writes nothing more on it and no longer counts it as its
// own, and the taken connection's waits park like the library's others.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/thread_count.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::TestServer;

constexpr std::string_view kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";

// Echoes what the taken connection reads until the client ends its side.
void Echo(TakenConn& c) {
  char buf[4096];
  for (;;) {
    auto [n, err] = c.Read(buf, sizeof buf);
    if (err || n == 0) return;
    if (c.Write(std::string_view(buf, n))) return;
  }
}

// "/echo" takes the connection over, answers 101 and echoes; "/late"
// writes first; "/other" answers normally.
HandlerPtr Upgrader(std::atomic<int>* echoed = nullptr) {
  return MakeHandler([echoed](ResponseWriter& w, Request& r) {
    if (r.Path == "/late") {
      (void)w.Write("x");
      w.Flush();
      auto [c, err] = w.TakeOver();
      (void)w.Write(err ? err.Message() : "taken");
      return;
    }
    if (r.Path != "/echo") {
      (void)w.Write("plain");
      return;
    }
    w.Headers().Set("X-Dropped", "1");  // never sent: the handler answers itself
    auto [c, err] = w.TakeOver();
    if (err) return WriteError(w, err.Message(), 500);
    // The writer is done with.
    EXPECT_TRUE(w.Write("after").err);
    if (c->Write(kSwitch)) return;
    Echo(*c);
    if (echoed) ++*echoed;
  });
}

TEST(TakeOver, TheHandlerGetsTheBytesAfterItsRequestAndTheStreamFromThen) {
  std::atomic<int> echoed{0};
  TestServer s(Upgrader(&echoed));
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  // The request and the first bytes of the new protocol in one send.
  ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly "));
  ASSERT_TRUE(conn.AwaitBytes(std::string(kSwitch) + "early "));
  ASSERT_TRUE(conn.Send("later"));
  ASSERT_TRUE(conn.AwaitBytes(std::string(kSwitch) + "early later"));
  ::shutdown(conn.fd(), SHUT_WR);
  std::string rest;
  EXPECT_TRUE(conn.WaitClosed(10s, &rest));
  EXPECT_EQ(rest, std::string(kSwitch) + "early later");  // nothing of the server's own
  for (int i = 0; i < 1000 && echoed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(echoed.load(), 1);
}

TEST(TakeOver, RefusedOnceTheResponseHasStarted) {
  TestServer s(Upgrader());
  auto r = testing::Fetch(s.port(), "GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xhttp: response already started");
}

TEST(TakeOver, OverTlsToo) {
  testing::TestCerts certs;
  testing::HttpsTestServer s(Upgrader(), ServerOptions{}, certs);
  testing::TlsConnection tls(s.port(), {"http/1.1"}, 10s);
  ASSERT_TRUE(tls.ok());
  const std::string req = "GET /echo HTTP/1.1\r\nHost: a\r\n\r\nping";
  ASSERT_EQ(SSL_write(tls.ssl(), req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  std::string got;
  char buf[4096];
  const std::string want = std::string(kSwitch) + "ping";
  while (got.size() < want.size()) {
    const int n = SSL_read(tls.ssl(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
}

// Taken connections are no longer the server's: a graceful shutdown does
// not wait for them, and they go on after it.
TEST(TakeOver, AShutdownNeitherWaitsForNorClosesATakenConnection) {
  TestServer s(Upgrader());
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(conn.AwaitBytes(std::string(kSwitch)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(s.server().Shutdown(ctx));
  cancel();
  ASSERT_TRUE(conn.Send("still"));
  EXPECT_TRUE(conn.AwaitBytes(std::string(kSwitch) + "still"));
}

// A taken connection may go to a thread of the program's own, which
// blocks in its waits; many waiting on server threads hold no thread.
TEST(TakeOver, WaitsParkOnServerThreadsAndBlockElsewhere) {
  std::mutex mu;
  std::vector<std::thread> threads;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    auto [c, err] = w.TakeOver();
    ASSERT_FALSE(err);
    ASSERT_FALSE(c->Write(kSwitch));
    if (r.Path == "/thread") {
      std::lock_guard lk(mu);
      threads.emplace_back([c = std::shared_ptr<TakenConn>(std::move(c))] { Echo(*c); });
      return;
    }
    Echo(*c);
  });
  ServerOptions o;
  o.Threads = 2;
  TestServer s(h, o);
  const int before = testing::ProcessThreads();
  std::vector<Conn> parked;
  for (int i = 0; i < 200; ++i) {
    parked.push_back(Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(parked.back().Send("GET /park HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (Conn& c : parked) ASSERT_TRUE(c.AwaitBytes(std::string(kSwitch)));
  EXPECT_LE(testing::ProcessThreads(), before + 8);
  Conn own = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(own.Send("GET /thread HTTP/1.1\r\nHost: a\r\n\r\nabc"));
  EXPECT_TRUE(own.AwaitBytes(std::string(kSwitch) + "abc"));
  for (Conn& c : parked) {
    ASSERT_TRUE(c.Send("x"));
    EXPECT_TRUE(c.AwaitBytes(std::string(kSwitch) + "x"));
  }
  ::shutdown(own.fd(), SHUT_WR);
  EXPECT_TRUE(own.WaitClosed(10s));
  std::lock_guard lk(mu);
  for (std::thread& t : threads) t.join();
}

// A taken connection may outlive its server: once the loops are gone its
// waits poll on their own thread. A deadline moved while a read waits
// ends that read.
TEST(TakeOver, ATakenConnectionOutlivesItsServerAndHonoursMovedDeadlines) {
  std::mutex mu;
  std::shared_ptr<TakenConn> kept;
  auto h = MakeHandler([&](ResponseWriter& w, Request&) {
    auto [c, err] = w.TakeOver();
    ASSERT_FALSE(err);
    std::lock_guard lk(mu);
    kept = std::move(c);
  });
  std::optional<Conn> conn;
  {
    TestServer s(h);
    conn.emplace(Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard lk(mu);
      if (kept) break;
      std::this_thread::sleep_for(5ms);
    }
  }  // the server and its loops are gone
  std::lock_guard lk(mu);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->Write("still here"));
  EXPECT_TRUE(conn->AwaitBytes("still here"));
  ASSERT_TRUE(conn->Send("ping"));
  char buf[16];
  auto [n, err] = kept->Read(buf, sizeof buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "ping");

  // Nothing more comes: a deadline set from another thread ends the wait.
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    kept->SetReadDeadline(std::chrono::steady_clock::now());
  });
  auto [none, late] = kept->Read(buf, sizeof buf);
  mover.join();
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(late.Message(), "i/o timeout");
  EXPECT_FALSE(kept->Close());
  EXPECT_TRUE(conn->WaitClosed(10s));
}

TEST(TakeOver, AMovedDeadlineEndsAParkedRead) {
  std::atomic<bool> timedOut{false};
  std::shared_ptr<TakenConn> shared;
  std::mutex mu;
  auto h = MakeHandler([&](ResponseWriter& w, Request&) {
    auto [c, err] = w.TakeOver();
    ASSERT_FALSE(err);
    std::shared_ptr<TakenConn> mine(std::move(c));
    {
      std::lock_guard lk(mu);
      shared = mine;
    }
    char buf[16];
    auto [n, rerr] = mine->Read(buf, sizeof buf);  // parks
    timedOut = n == 0 && rerr.Message() == "i/o timeout";
  });
  TestServer s(h);
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::shared_ptr<TakenConn> c;
  for (int i = 0; i < 2000 && !c; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    c = shared;
  }
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(20ms);
  c->SetReadDeadline(std::chrono::steady_clock::now());
  for (int i = 0; i < 2000 && !timedOut; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(timedOut.load());
}

// A client that always has more to send keeps its handler from ever
// waiting (this one reads a few bytes at a time, so there is always more);
// the loop's other connections still get their turns. One loop, and no
// hand-off to another thread to hide it.
TEST(TakeOver, AClientThatNeverLetsItsHandlerWaitDoesNotKeepTheLoop) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    auto [c, err] = w.TakeOver();
    ASSERT_FALSE(err);
    ASSERT_FALSE(c->Write(kSwitch));
    if (r.Path != "/sink") return Echo(*c);
    char buf[16];
    for (;;) {
      auto [n, rerr] = c->Read(buf, sizeof buf);
      if (rerr || n == 0) return;
    }
  });
  ServerOptions o;
  o.Threads = 1;
  o.HandoffAfter = std::chrono::hours(1);
  TestServer s(h, o);
  Conn flood = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(flood.Send("GET /sink HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(flood.AwaitBytes(std::string(kSwitch)));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;  // bounds the flood
    const std::string chunk(64 << 10, 'f');
    while (!stop.load() && std::chrono::steady_clock::now() < until &&
           ::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(100ms);  // the sink is busy
  Conn other = Conn::Tcp("127.0.0.1", s.port());
  EXPECT_TRUE(other.Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\nping"));
  EXPECT_TRUE(other.AwaitBytes(std::string(kSwitch) + "ping"));
  stop = true;
  ::shutdown(flood.fd(), SHUT_RDWR);
  writer.join();
}
}  // namespace
}  // namespace velport::http
