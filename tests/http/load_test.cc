// Load on a real server over loopback: ten thousand keep-alive connections
// open at once, a million requests, and a graceful shutdown in the middle of
// a load that must lose no request the server had taken on. The load client
// runs in a child process (forked before the server starts any thread), so
// that client and server descriptors don't share one limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/load_client.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::LoadOptions;
using testing::LoadStats;
using testing::TestServer;
using namespace std::chrono_literals;

constexpr int64_t kRequests = 1'000'000;
constexpr int kConnections = 10'000;

// Raises the soft descriptor limit to the hard one; false when even that is
// below `need`.
bool RaiseNoFile(rlim_t need, rlim_t* hard) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  *hard = rl.rlim_max;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) return false;
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// The load client in a child process: it waits for the port, runs, and
// sends its counts back.
class ForkedLoad {
 public:
  explicit ForkedLoad(LoadOptions opts) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      int port = 0;
      if (read(toChild[0], &port, sizeof port) != sizeof port) _exit(2);
      opts.port = port;
      const LoadStats st = testing::RunLoad(opts);
      const bool ok = write(fromChild[1], &st, sizeof st) == sizeof st;
      _exit(ok ? 0 : 3);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }
  ~ForkedLoad() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
  }
  ForkedLoad(const ForkedLoad&) = delete;
  ForkedLoad& operator=(const ForkedLoad&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Go(int port) { return write(toChild_, &port, sizeof port) == sizeof port; }

  // The child's counts; false when it failed or didn't finish in time.
  bool Result(LoadStats* st, std::chrono::milliseconds timeout) {
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    const bool got = read(fromChild_, st, sizeof *st) == sizeof *st;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_ = -1;
  int fromChild_ = -1;
};

std::string Describe(const LoadStats& s) {
  char out[512];
  std::snprintf(out, sizeof out,
                "connected %lld, most open %lld, refused %lld, sent %lld, answered %lld, partial %lld, "
                "unanswered %lld, closed by server %lld, errors %lld (%s)%s",
                static_cast<long long>(s.connected), static_cast<long long>(s.maxOpen),
                static_cast<long long>(s.refused), static_cast<long long>(s.sent),
                static_cast<long long>(s.answered), static_cast<long long>(s.partial),
                static_cast<long long>(s.unanswered), static_cast<long long>(s.closedByServer),
                static_cast<long long>(s.errors), s.firstError, s.timedOut ? ", timed out" : "");
  return out;
}

TEST(Load, TenThousandKeepAliveConnectionsAndAMillionRequests) {
  // Each side holds one descriptor per connection, plus a margin for the
  // server's loops, the listener and the test's own.
  constexpr rlim_t kNeed = kConnections + 256;
  rlim_t hard = 0;
  if (!RaiseNoFile(kNeed, &hard))
    GTEST_SKIP() << "needs RLIMIT_NOFILE of at least " << kNeed << " (hard limit is " << hard << ")";

  LoadOptions opts;
  opts.connections = kConnections;
  opts.requests = kRequests;
  opts.threads = 4;
  opts.holdAll = true;
  opts.request = "GET /load HTTP/1.1\r\nHost: load\r\n\r\n";
  opts.timeout = 150s;
  ForkedLoad load(opts);
  ASSERT_TRUE(load.Started());

  std::atomic<int64_t> served{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
    served.fetch_add(1, std::memory_order_relaxed);
    (void)w.Write("ok\n");
  }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(load.Go(s.port()));
  LoadStats st;
  ASSERT_TRUE(load.Result(&st, 170s)) << "the load client failed or hung";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("load: %s; %lld requests in %lld ms\n", Describe(st).c_str(), static_cast<long long>(kRequests),
              static_cast<long long>(took.count()));

  EXPECT_FALSE(st.timedOut) << Describe(st);
  EXPECT_EQ(st.connected, kConnections) << Describe(st);
  EXPECT_EQ(st.maxOpen, kConnections) << "all connections open at once: " << Describe(st);
  EXPECT_EQ(st.answered, kRequests) << Describe(st);
  EXPECT_EQ(st.sent, kRequests) << Describe(st);
  EXPECT_EQ(st.errors + st.partial + st.unanswered + st.refused + st.closedByServer, 0) << Describe(st);
  EXPECT_EQ(served.load(), kRequests);

  EXPECT_FALSE(s.server().Shutdown(Context::Background()));
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
}

TEST(Load, ShutdownUnderLoadAnswersEveryRequestTheServerTookOn) {
  LoadOptions opts;
  opts.connections = 256;
  opts.threads = 2;
  opts.reconnect = true;  // after the shutdown, the new connects are refused
  opts.request = "GET /big HTTP/1.1\r\nHost: load\r\n\r\n";
  opts.timeout = 60s;
  ForkedLoad load(opts);
  ASSERT_TRUE(load.Started());

  // Large responses in several writes, so that one cut short would show.
  const std::string piece(8192, 'x');
  std::atomic<int64_t> handled{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
    for (int i = 0; i < 8; ++i)
      if (w.Write(piece).err) return;
    handled.fetch_add(1, std::memory_order_relaxed);
  }));
  ASSERT_TRUE(load.Go(s.port()));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (handled.load() < 20'000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_GE(handled.load(), 20'000) << "the load never got going";

  EXPECT_FALSE(s.server().Shutdown(Context::Background()));
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
  const int64_t atShutdown = handled.load();

  LoadStats st;
  ASSERT_TRUE(load.Result(&st, 90s)) << "the load client failed or hung";
  std::printf("shutdown under load: %s; handled by the server %lld\n", Describe(st).c_str(),
              static_cast<long long>(atShutdown));
  EXPECT_FALSE(st.timedOut) << Describe(st);
  EXPECT_EQ(st.errors, 0) << Describe(st);
  EXPECT_EQ(st.partial, 0) << "responses cut short: " << Describe(st);
  // Every response the handler completed reached the client whole.
  EXPECT_EQ(st.answered, atShutdown) << Describe(st);
  // The rest were sent on connections the server closed while idle, before
  // it read them (or that it never accepted): no byte of a response went out.
  EXPECT_EQ(st.sent, st.answered + st.unanswered) << Describe(st);
  // Each slot ends with a connect that the closed listener refused.
  EXPECT_EQ(st.refused, opts.connections) << Describe(st);
}

// The race behind the "unanswered" count above, made deterministic: a
// request that already sits in an idle connection's socket when the
// shutdown begins. The server has it (the kernel acknowledged it), so it
// must be answered, not dropped with the connection.
// One loop that a blocked handler keeps (the watchdog would hand it over
// only after an hour), so that a request can be made to wait in an idle
// connection's socket.
http::ServerOptions OneLoopNeverHandedOff() {
  http::ServerOptions o;
  o.Threads = 1;
  o.HandoffAfter = std::chrono::hours(1);
  return o;
}

TEST(Load, RequestWaitingInAnIdleConnectionAtShutdownIsAnswered) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, open = false;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.Path == "/block") {
                   std::unique_lock lk(mu);
                   arrived = true;
                   cv.notify_all();
                   cv.wait(lk, [&] { return open; });
                 }
                 (void)w.Write("done " + r.Path);
               }),
               OneLoopNeverHandedOff());
  testing::Conn waiting = testing::Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(waiting.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waiting.Read());
  // The only loop is held by this request...
  testing::Conn busy = testing::Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return arrived; }));
  }
  // ...while the idle connection's next request reaches its socket.
  ASSERT_TRUE(waiting.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  auto shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(Context::Background()); });
  EXPECT_EQ(s.ServeResult(), ErrServerClosed);
  std::this_thread::sleep_for(50ms);  // the shutdown has reached the connections
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  auto b = busy.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "done /block");
  auto w = waiting.Read();
  ASSERT_TRUE(w) << "the request in the socket was dropped";
  EXPECT_EQ(w->body, "done /second");
  EXPECT_EQ(w->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
}

}  // namespace
}  // namespace velport::http
