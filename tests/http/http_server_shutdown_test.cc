// Concurrency and the end of serving: blocking handlers, graceful shutdown,
// hard close, and accept failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/base/context.h"
#include "velport/base/log.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;
using testing::TestCerts;
using testing::TestServer;

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Marks one arrival and waits (bounded, so a broken test can't hang).
  void Pass() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [&] { return open_; });
  }
  bool WaitArrivals(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return arrived_ >= n; });
  }
  int Arrivals() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

HandlerPtr GatedAt(Gate& gate, const std::string& path) {
  return MakeHandler([&gate, path](ResponseWriter& w, Request& r) {
    if (r.Path == path) gate.Pass();
    (void)w.Write("done " + r.Path);
  });
}

// True once connecting fails: the listener is closed.
bool ListenerGone(int port) {
  for (int i = 0; i < 500; ++i) {
    if (!Conn::Tcp("127.0.0.1", port).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpServerConcurrency, BlockingHandlerStopsNeitherAcceptingNorOtherConnections) {
  Gate gate;
  TestServer s(GatedAt(gate, "/block"), /*threads=*/2);
  Conn blocked = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrivals(1));
  // Fresh connections go to the loop that is not inside a handler.
  for (int i = 0; i < 20; ++i) {
    auto r = Fetch(s.port(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "done /fast");
  }
  gate.Open();
  auto r = blocked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /block");
}

TEST(HttpServerShutdown, InFlightRequestCompletesAndIdleConnectionsClose) {
  Gate gate;
  TestServer s(GatedAt(gate, "/slow"));
  Conn idle = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  Conn busy = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrivals(1));

  auto shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(Context::Background()); });
  EXPECT_TRUE(ListenerGone(s.port())) << "the listener closes at once";
  EXPECT_TRUE(idle.WaitClosed()) << "idle keep-alive connections are closed";
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout) << "a request is still in progress";

  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
}

TEST(HttpServerShutdown, ExpiringContextEndsTheWait) {
  Gate gate;
  TestServer s(GatedAt(gate, "/slow"));
  Conn busy = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrivals(1));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  Error err = s.server().Shutdown(ctx);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
  gate.Open();
  // The request still finishes; the connection then closes.
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  cancel();
}

TEST(HttpServerShutdown, CloseEndsConnectionsAtOnce) {
  std::promise<Error> readResult;
  TestServer s(MakeHandler([&](ResponseWriter&, Request& r) {
    auto [body, err] = r.ReadAll();
    readResult.set_value(err);
  }));
  Conn waiting = Conn::Tcp("127.0.0.1", s.port());
  // The body never comes: the handler blocks in its read.
  ASSERT_TRUE(waiting.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  Conn idle = Conn::Tcp("127.0.0.1", s.port());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s.server().Close());
  EXPECT_TRUE(waiting.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  auto fut = readResult.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
  // The handler returned on its failed read: nothing is left running.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(s.server().WaitHandlers(ctx));
}

// After Close, a handler that waits in its own code, not on its closed
// connection, holds WaitHandlers until it returns (a deadline or a cancel
// ends the wait first), whether it runs inline on its loop or on a thread
// of its own; a start queued behind it at the cap runs no handler then.
TEST(HttpServerShutdown, WaitHandlersWaitsForTheHandlersLeftAfterClose) {
  struct Case {
    const char* name;
    std::chrono::microseconds handoffAfter;
    bool queueBehind;
  } cases[] = {
      {"inline on its loop", std::chrono::hours(1), false},
      {"handed off, a start queued behind it", std::chrono::microseconds(1000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ServerOptions opts;
    opts.Threads = 1;
    opts.HandoffAfter = c.handoffAfter;
    opts.MaxBlockedHandlers = 1;
    TestServer s(GatedAt(gate, "/stuck"), opts);
    Conn stuck = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(stuck.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.WaitArrivals(1));
    std::optional<Conn> queued;
    if (c.queueBehind) {
      queued.emplace(Conn::Tcp("127.0.0.1", s.port()));
      ASSERT_TRUE(queued->Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::this_thread::sleep_for(200ms);  // read, and queued at the cap
    }
    EXPECT_FALSE(s.server().Close());
    EXPECT_TRUE(stuck.WaitClosed());
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
      EXPECT_EQ(s.server().WaitHandlers(ctx), ErrDeadlineExceeded);
    }
    {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto wait = std::async(std::launch::async, [&, ctx = ctx] { return s.server().WaitHandlers(ctx); });
      EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
      cancel();
      ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(wait.get(), ErrCanceled);
    }
    gate.Open();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_FALSE(s.server().WaitHandlers(ctx));
    EXPECT_EQ(gate.Arrivals(), 1) << "a handler started after Close";
  }
}

// An HTTP/2 stream handler outlives its connection: Close ends the
// connection at once while the handler goes on, on a thread of its own.
// WaitHandlers still waits for it.
TEST(HttpServerShutdown, WaitHandlersWaitsForAStreamHandlerWhoseConnectionIsGone) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  Gate gate;
  testing::HttpsTestServer s(GatedAt(gate, "/stuck"), ServerOptions{}, certs);
  testing::H2Client client(s.port());
  ASSERT_TRUE(client.ok());
  (void)client.Request("/stuck");
  ASSERT_TRUE(client.Pump([&] { return gate.Arrivals() == 1; }, std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(s.server().Close());
  ASSERT_TRUE(client.Pump([&] { return client.Ended(); }, std::chrono::steady_clock::now() + 10s));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    EXPECT_EQ(s.server().WaitHandlers(ctx), ErrDeadlineExceeded);
  }
  gate.Open();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(s.server().WaitHandlers(ctx));
}

TEST(HttpServerShutdown, ServeAfterShutdownReturnsClosedAndClosesTheListener) {
  TestServer s(MakeHandler([](ResponseWriter&, Request&) {}));
  EXPECT_FALSE(s.server().Shutdown(Context::Background()));
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  EXPECT_EQ(s.server().Serve(ln), ErrServerClosed);
  EXPECT_EQ(ln->Fd(), -1);
}

TEST(HttpServerAccept, PermanentFailureEndsServe) {
  // A socket that isn't listening: accept fails with "invalid argument".
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto ln = std::make_shared<net::Listener>(fd, "tcp", "127.0.0.1:0", "");
  Server server(MakeHandler([](ResponseWriter&, Request&) {}));
  Error err = server.Serve(ln);
  EXPECT_TRUE(err.IsErrno(EINVAL)) << err.Message();
  EXPECT_NE(err, ErrServerClosed);
  EXPECT_EQ(ln->Fd(), -1);
}

TEST(HttpServerAccept, TemporaryFailureIsLoggedAndRetried) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  StdLogger().SetSink([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
    cv.notify_all();
  });
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("after"); }));
  // Started loops, and a connection kept open so that no descriptor of the
  // server's frees up below the limit set next.
  // Two requests: the first one's end has run by the time the second is
  // answered, so the second's, which may still be running when the limit
  // comes, runs only code that has run before. (The undefined-behaviour
  // sanitizer checks a type it meets for the first time through a pipe,
  // and with no descriptor left it takes that check for a bad pointer.)
  Conn warm = Conn::Tcp("127.0.0.1", s.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(warm.Read());
  }

  // The client's socket exists before the limit; then no descriptor is left
  // for the server's accept.
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cfd, 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  bool logged;
  {
    std::unique_lock lk(mu);
    logged = cv.wait_for(lk, 10s, [&] { return lines.size() >= 2; });
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  StdLogger().SetSink({});
  ASSERT_TRUE(logged);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9/]{10} [0-9:]{8} http: Accept error: accept tcp "
                                                      "127\\.0\\.0\\.1:[0-9]+: accept: too many open files; "
                                                      "retrying in 5ms\n")))
        << lines[0];
    EXPECT_NE(lines[1].find("; retrying in 10ms\n"), std::string::npos) << lines[1];
  }
  // With descriptors back, the waiting connection is accepted and served.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(cfd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[512];
  std::string got;
  for (int i = 0; i < 100 && got.find("after") == std::string::npos; ++i) {
    ssize_t n = recv(cfd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(cfd);
  EXPECT_NE(got.find("\r\n\r\nafter"), std::string::npos) << got;
}

}  // namespace
}  // namespace velport::http
