// The idle path of serving, end to end: a probe program serves an activated
// socket with an idle_timeout (the activation environment is read once per
// process, hence a process per case) and reports its events line by line.
// Neither the test nor the probe keeps a copy of the listening socket
// besides the server's listener, so a closed listener shows as a refused
// connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Probe {
 public:
  explicit Probe(const std::string& addr, std::vector<std::string> args = {}) {
    testing::LoopbackListener ln;
    port_ = ln.port;
    const int fd = ln.Release();
    args.insert(args.begin(), {VELPORT_IDLE_PROBE_BINARY, addr});
    started_ = Clock::now();
    p_ = std::make_unique<ChildProcess>(args, std::vector<std::string>{"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=web"},
                                        std::vector<int>{fd});
    close(fd);  // the probe's copy is now the only one
  }

  int Port() const { return port_; }
  Clock::time_point Started() const { return started_; }
  ChildProcess& Process() { return *p_; }

  // The first line starting with `prefix`, seen before or arriving within
  // `timeout`; every line read on the way is kept.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    if (auto i = Find(prefix)) return lines_[*i];
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = p_->ReadLine(left);
      if (!l) return std::nullopt;
      lines_.push_back(*l);
      if (l->starts_with(prefix)) return l;
    }
  }
  // Takes in whatever arrives within `timeout`.
  void Drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      if (auto l = p_->ReadLine(left)) lines_.push_back(*l);
      else if (Clock::now() < deadline) std::this_thread::sleep_for(deadline - Clock::now());
    }
  }
  // The position of the first line seen so far that starts with `prefix`.
  std::optional<size_t> Find(const std::string& prefix) const {
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    if (it == lines_.end()) return std::nullopt;
    return static_cast<size_t>(it - lines_.begin());
  }
  size_t Count(const std::string& prefix) const {
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::string Seen() const {
    std::string all;
    for (const auto& l : lines_) all += "  " + l + "\n";
    return all;
  }

  // The start-up lines: the idle path was taken, serving on our socket.
  void ExpectServing() {
    auto ctx = WaitFor("ctx ").value_or("");
    EXPECT_TRUE(std::regex_match(
        ctx, std::regex(R"(ctx &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
        << Seen();
    EXPECT_EQ(WaitFor("err "), "err <nil>") << Seen();
    EXPECT_EQ(WaitFor("addr "), "addr 127.0.0.1:" + std::to_string(port_)) << Seen();
  }

  // Asks the probe to end: Done must offer no second value, the serving and
  // watcher tasks must have let go of the context, and the probe exits 0
  // (a thread sanitizer report would end it with another status).
  void Finish() {
    p_->Kill(SIGTERM);
    EXPECT_EQ(WaitFor("extra "), "extra none") << Seen();
    EXPECT_EQ(WaitFor("refs "), "refs 0") << Seen();
    EXPECT_TRUE(WaitFor("end")) << Seen();
    EXPECT_EQ(p_->Wait(20s), 0) << Seen() << p_->ReadAll(1s);
  }

 private:
  int port_ = 0;
  Clock::time_point started_;
  std::unique_ptr<ChildProcess> p_;
  std::vector<std::string> lines_;
};

// True once a connection to the probe's port is refused, within a bound.
// Each attempt waits briefly: a socket whose queue is full does not answer.
bool RefusedWithin(int port, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = errno;
      pollfd pf{fd, POLLOUT, 0};
      if (err == EINPROGRESS && poll(&pf, 1, 500) == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    close(fd);
    if (err == ECONNREFUSED) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

constexpr auto kTimeout = 300ms;

TEST(ServeIdle, NoRequestShutsDownAfterTheTimeoutWithEmptyResult) {
  // Ticks once the tracker has gone idle must neither reopen nor delay anything.
  for (bool tickAfterIdle : {false, true}) {
    SCOPED_TRACE(tickAfterIdle ? "with ticks after idle" : "without ticks");
    Probe p("sysd?name=web&idle_timeout=300ms",
            tickAfterIdle ? std::vector<std::string>{"--tick-after-idle"} : std::vector<std::string>{});
    p.ExpectServing();
    ASSERT_EQ(p.WaitFor("done "), "done <nil>") << p.Seen();
    EXPECT_GE(Clock::now() - p.Started(), kTimeout);
    EXPECT_TRUE(p.WaitFor("idle")) << p.Seen();
    EXPECT_TRUE(RefusedWithin(p.Port()));
    if (tickAfterIdle) {
      EXPECT_TRUE(p.WaitFor("ticked")) << p.Seen();
      EXPECT_TRUE(RefusedWithin(p.Port()));
    }
    EXPECT_FALSE(p.Find("request ")) << p.Seen();
    p.Finish();
  }
}

TEST(ServeIdle, ZeroAndNegativeTimeoutsShutDownRightAfterStart) {
  for (std::string t : {"0", "0s", "-1s", "-90m"}) {
    SCOPED_TRACE(t);
    Probe p("sysd?name=web&idle_timeout=" + t);
    p.ExpectServing();
    EXPECT_EQ(p.WaitFor("done "), "done <nil>") << p.Seen();
    EXPECT_TRUE(RefusedWithin(p.Port()));
    p.Finish();
  }
}

TEST(ServeIdle, RequestsMoreOftenThanTheTimeoutKeepItServing) {
  // A request the router answers with 404 is activity as much as any other.
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/hello", 200}, Case{"/missing", 404}}) {
    SCOPED_TRACE(c.path);
    Probe p("sysd?name=web&idle_timeout=1s");
    p.ExpectServing();
    const auto until = Clock::now() + 3s;
    int sent = 0;
    while (Clock::now() < until) {
      auto r = Fetch(p.Port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(r) << "request " << sent << " not answered\n" << p.Seen();
      EXPECT_EQ(r->status, c.status);
      ++sent;
      p.Drain(100ms);
    }
    EXPECT_FALSE(p.Find("idle")) << p.Seen();
    EXPECT_FALSE(p.Find("done ")) << p.Seen();
    // Once the requests stop, the timeout runs out.
    EXPECT_EQ(p.WaitFor("done "), "done <nil>") << p.Seen();
    EXPECT_TRUE(RefusedWithin(p.Port()));
    p.Finish();
  }
}

TEST(ServeIdle, TrafficThatReachesNoHandlerIsNoActivity) {
  // Each case is repeated far more often than the timeout, and still the
  // server must go idle: none of them ticks the tracker.
  struct Case {
    const char* name;
    const char* bytes;  // null: connect and send nothing, keeping the connection
  };
  const Case cases[] = {
      {"silent connection", nullptr},
      {"malformed request", "GET /hello HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p("sysd?name=web&idle_timeout=600ms");
    p.ExpectServing();
    std::vector<Conn> silent;
    int answered = 0;
    const auto deadline = Clock::now() + 20s;
    while (!p.Find("done ") && Clock::now() < deadline) {
      Conn conn = Conn::Tcp("127.0.0.1", p.Port());
      if (!conn.ok()) break;  // the listener has gone
      if (c.bytes) {
        if (conn.Send(c.bytes)) {
          auto r = conn.Read(false, 2s);
          answered += r && r->status > 0;
        }
      } else {
        silent.push_back(std::move(conn));
      }
      p.Drain(100ms);
    }
    ASSERT_EQ(p.WaitFor("done "), "done <nil>") << p.Seen();
    EXPECT_GE(Clock::now() - p.Started(), 600ms);
    EXPECT_FALSE(p.Find("request ")) << p.Seen();
    if (c.bytes) {
      EXPECT_GT(answered, 0) << "the server answered none of them itself";
    }
    // The shutdown closed the connections that carried no request.
    for (auto& s : silent) EXPECT_TRUE(s.WaitClosed(10s));
    EXPECT_TRUE(RefusedWithin(p.Port()));
    p.Finish();
  }
}

// A request in progress holds the idle shutdown off, however long it runs;
// the timeout runs from its end.
TEST(ServeIdle, ARequestLongerThanTheTimeoutHoldsItOffAndTheTimeoutRunsFromItsEnd) {
  Probe p("sysd?name=web&idle_timeout=300ms");
  p.ExpectServing();
  // The handler blocks reading the body, so the request runs until we send it.
  Conn conn = Conn::Tcp("127.0.0.1", p.Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(p.WaitFor("request POST /echo")) << p.Seen();

  p.Drain(1500ms);  // five timeouts
  EXPECT_FALSE(p.Find("idle")) << "went idle under a request in progress\n" << p.Seen();
  EXPECT_FALSE(p.Find("done ")) << p.Seen();
  EXPECT_FALSE(RefusedWithin(p.Port(), 200ms)) << "the listener closed under a request in progress";

  ASSERT_TRUE(conn.Send("abcde"));
  auto r = conn.Read(false, 20s);
  ASSERT_TRUE(r) << p.Seen();
  const auto answered = Clock::now();
  EXPECT_EQ(r->status, 200);
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "abcde";
  EXPECT_EQ(r->body.size(), want.size());
  EXPECT_TRUE(r->body == want);

  ASSERT_TRUE(p.WaitFor("idle")) << p.Seen();
  EXPECT_GE(Clock::now() - answered, kTimeout - 50ms) << "the timeout ran from the request's start";
  ASSERT_EQ(p.WaitFor("done "), "done <nil>") << p.Seen();
  EXPECT_LT(*p.Find("handled /echo"), *p.Find("idle")) << p.Seen();
  EXPECT_TRUE(conn.WaitClosed(10s));  // the idle shutdown closed the kept-alive connection
  EXPECT_TRUE(RefusedWithin(p.Port()));
  EXPECT_EQ(p.Count("request "), 1u) << p.Seen();
  p.Finish();
}

TEST(ServeIdle, CallersShutdownBeforeTheTrackerFiresReturnsServerClosed) {
  Probe p("sysd?name=web&idle_timeout=60s", {"--shutdown-on-usr1"});
  p.ExpectServing();
  auto r = Fetch(p.Port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << p.Seen();
  EXPECT_EQ(r->body, "hello\n");
  p.Process().Kill(SIGUSR1);
  EXPECT_EQ(p.WaitFor("shutdown "), "shutdown http: Server closed") << p.Seen();
  EXPECT_TRUE(RefusedWithin(p.Port()));
  EXPECT_FALSE(p.Find("idle")) << p.Seen();
  p.Finish();
}

TEST(ServeIdle, ServingFailureBeforeTheTrackerFiresReachesDone) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/idle-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } removeDir{dir};
  // Files that do not exist: loading fails as serving starts.
  Probe p("sysd?name=web&idle_timeout=60s", {"--cert=" + dir + "/cert.pem", "--key=" + dir + "/key.pem"});
  p.ExpectServing();
  auto done = p.WaitFor("done ").value_or("");
  EXPECT_NE(done, "") << p.Seen();
  EXPECT_NE(done, "done <nil>");
  EXPECT_NE(done, "done http: Server closed");
  EXPECT_FALSE(p.Find("idle")) << p.Seen();
  EXPECT_TRUE(RefusedWithin(p.Port()));
  p.Finish();
}

}  // namespace
}  // namespace velport::testing
