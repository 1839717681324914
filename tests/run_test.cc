// Run in this process: its start with TLS, its failures, and how it ends
// a shutdown that takes too long. Signals go to Run's own thread, so that
// no other thread of the test program (which does not block them) can
// take one. The example service's test runs it as a real service.
#include "velport/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/notify_receiver.h"
#include "support/tls_certs.h"
#include "velport/base/log.h"
#include "velport/base/print.h"
#include "velport/http/handler.h"
#include "velport/internal/watchdog.h"

namespace velport {
namespace {

using namespace std::chrono_literals;
using testing::NotifyReceiver;

TEST(ParseWatchdog, FollowsUsecAndPid) {
  struct Case {
    std::optional<std::string_view> usec, pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"5000000", std::nullopt, std::chrono::microseconds(5000000)},
      {"5000000", "42", std::chrono::microseconds(5000000)},  // ours
      {"5000000", "43", std::nullopt},                        // another process's
      {"5000000", "x", std::nullopt},
      {"5000000", "", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"10s", std::nullopt, std::nullopt},
      {std::nullopt, "42", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec.value_or("<unset>")) + " " + std::string(c.pid.value_or("<unset>")));
    EXPECT_EQ(internal::ParseWatchdog(c.usec, c.pid, 42), c.want);
  }
}

// A handler that tells when a request has reached it and answers "late\n"
// only once the test releases it: it waits in its own code, not on its
// connection, so closing the connection does not end it. Its state is the
// handler's own, so that a handler the test leaves running touches nothing
// of the test's.
class HeldHandler {
 public:
  http::HandlerPtr Handler() {
    return http::MakeHandler([s = state_](http::ResponseWriter& w, http::Request&) {
      std::unique_lock lock(s->mu);
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
      (void)w.Write("late\n");
    });
  }
  bool AwaitEntered() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 10s, [&] { return state_->entered; });
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  ~HeldHandler() { Release(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The standard logger's lines, kept for the test, and NOTIFY_SOCKET set
// to a socket of the test's, both for one test.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notify_.ok());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", notify_.Path().c_str(), 1), 0);
    StdLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
      logged_.notify_all();
    });
  }
  void TearDown() override {
    StdLogger().SetSink(nullptr);
    ::unsetenv("NOTIFY_SOCKET");
  }

  bool AwaitLog(const std::string& text) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, 10s, [&] { return log_.find(text) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

  // Run on a thread of its own, started at once.
  void Start(std::vector<RunAddress> addresses, http::HandlerPtr h, RunOptions options = {}) {
    done_ = false;
    runner_ = std::thread([this, addresses = std::move(addresses), h, options] {
      status_ = velport::Run(addresses, h, options);
      done_ = true;
    });
  }
  void Signal(int signo) { ASSERT_EQ(pthread_kill(runner_.native_handle(), signo), 0); }
  int Join() {
    runner_.join();
    return status_;
  }
  // Whether Run returned within `bound`.
  bool AwaitReturn(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done_;
  }

  NotifyReceiver notify_;
  std::vector<std::string> states_;
  std::thread runner_;
  std::atomic<int> status_{-1};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable logged_;
  std::string log_;
};

TEST_F(RunTest, ServesTlsReadyOnlyWithItsCertificateLoaded) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string sock = notify_.Dir() + "/tls.sock";
  Start({RunAddress("unix?path=" + sock, certs.cert, certs.key)},
        http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.Proto + "\n"); }));
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
  auto r = testing::RunCommand("curl -sS -k --max-time 20 --unix-socket " + sock + " https://localhost/");
  EXPECT_EQ(r.output, "HTTP/2.0\n");
  Signal(SIGTERM);
  EXPECT_EQ(Join(), 0);
  EXPECT_TRUE(notify_.Await("STOPPING=1", 10s, &states_));
}

// SIGHUP reads the certificates again and never stops Run: new connections
// get the renewed pair, a pair that fails to load leaves the one in use.
TEST_F(RunTest, HangupReloadsTheCertificates) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  ASSERT_EQ(certs.Issue("renewed", "renewed.test", "DNS:localhost"), "");
  const std::string cert = certs.dir + "/served.pem", key = certs.dir + "/served-key.pem";
  auto install = [&](const std::string& from, const std::string& fromKey) {
    ASSERT_EQ(testing::RunCommand("cp " + testing::ShellQuote(from) + " " + testing::ShellQuote(cert) + " && cp " +
                                  testing::ShellQuote(fromKey) + " " + testing::ShellQuote(key)).status, 0);
  };
  install(certs.cert, certs.key);
  const std::string sock = notify_.Dir() + "/hup.sock";
  // The common name of the certificate a new connection gets.
  auto served = [&] {
    auto r = testing::RunCommand("openssl s_client -unix " + testing::ShellQuote(sock) +
                                 " -brief </dev/null 2>&1 | grep -o 'Peer certificate: CN = [^,]*'");
    return r.output;
  };
  Start({RunAddress("unix?path=" + sock, cert, key)},
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok\n"); }));
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
  EXPECT_EQ(served(), "Peer certificate: CN = localhost\n");

  install(certs.dir + "/renewed.pem", certs.dir + "/renewed-key.pem");
  Signal(SIGHUP);
  ASSERT_TRUE(AwaitLog("velport: SIGHUP: certificates reloaded (1 TLS address)")) << Log();
  EXPECT_EQ(served(), "Peer certificate: CN = renewed.test\n");

  install(certs.cert, certs.otherKey);
  Signal(SIGHUP);
  ASSERT_TRUE(AwaitLog("tls: private key does not match public key; still serving the certificates loaded before"))
      << Log();
  EXPECT_EQ(served(), "Peer certificate: CN = renewed.test\n");
  EXPECT_FALSE(done_);

  Signal(SIGTERM);
  EXPECT_EQ(Join(), 0);
}

// A whole TlsConfig on an address: its certificates go by server name.
TEST_F(RunTest, AnAddressTlsConfigServesEachCertificateByName) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  ASSERT_EQ(certs.Issue("api", "api.example.com", "DNS:api.example.com"), "");
  const std::string sock = notify_.Dir() + "/sni.sock";
  RunAddress a("unix?path=" + sock);
  a.Tls.Certificates = {{certs.cert, certs.key}, {certs.dir + "/api.pem", certs.dir + "/api-key.pem"}};
  Start({a}, http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok\n"); }));
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
  auto served = [&](const std::string& name) {
    return testing::RunCommand("openssl s_client -unix " + testing::ShellQuote(sock) + " -servername " + name +
                               " -brief </dev/null 2>&1 | grep -o 'Peer certificate: CN = [^,]*'")
        .output;
  };
  EXPECT_EQ(served("api.example.com"), "Peer certificate: CN = api.example.com\n");
  EXPECT_EQ(served("other.example.com"), "Peer certificate: CN = localhost\n");
  Signal(SIGTERM);
  EXPECT_EQ(Join(), 0);
}

// Failures before serving: status 1 at once, the reason logged, no READY=1.
TEST_F(RunTest, FailuresBeforeServingEndRunWithStatusOne) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string missing = certs.dir + "/missing.pem";
  struct Case {
    std::vector<RunAddress> addresses;
    RunOptions options;
    std::string log;
  } cases[] = {
      {{}, {}, "velport: Run needs at least one address"},
      {{RunAddress("unix?path=" + notify_.Dir() + "/a.sock", missing, certs.key)},
       {},
       "open " + missing + ": no such file or directory"},
      {{RunAddress("unix?path=" + notify_.Dir() + "/a.sock", certs.cert, certs.otherKey)},
       {},
       "tls: private key does not match public key"},
      // The certificate for all: applies to the address without one.
      {{RunAddress("unix?path=" + notify_.Dir() + "/a.sock")},
       [&] {
         RunOptions o;
         o.CertFile = missing;
         o.KeyFile = certs.key;
         return o;
       }(),
       "open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(velport::Run(c.addresses, http::MakeHandler([](http::ResponseWriter&, http::Request&) {}), c.options), 1);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    std::vector<std::string> states;
    while (auto s = notify_.Next(100ms)) states.push_back(*s);
    EXPECT_EQ(std::count(states.begin(), states.end(), "READY=1"), 0);
  }
}

// A request that outlasts the shutdown: its connection is closed at the
// deadline, or at once on a second signal; either way the stop is clean.
TEST_F(RunTest, AShutdownThatTakesTooLongClosesWhatIsLeft) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    int signals;
    std::string log;
  } cases[] = {
      {"deadline", 200ms, 1, "shutdown did not finish in time"},
      {"second signal", 1h, 2, "SIGTERM again: closing the connections at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldHandler held;
    const std::string sock = notify_.Dir() + "/slow.sock";
    RunOptions options;
    options.ShutdownTimeout = c.timeout;
    Start({"unix?path=" + sock}, held.Handler(), options);
    ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
    auto conn = testing::Conn::Unix(sock);
    ASSERT_TRUE(conn.ok() && conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.AwaitEntered());
    Signal(SIGTERM);
    ASSERT_TRUE(notify_.Await("STOPPING=1", 10s, &states_));
    if (c.signals == 2) Signal(SIGTERM);
    EXPECT_TRUE(AwaitLog(c.log)) << Log();
    EXPECT_TRUE(conn.WaitClosed());
    held.Release();
    EXPECT_EQ(Join(), 0);
  }
}

// A handler that goes on in its own code past the stop: Run does not wait
// for it beyond a short grace after closing its connection, at the
// deadline or at once on a second signal. It returns 1 and says so; the
// server left behind goes, with the handler, once the handler returns.
TEST_F(RunTest, AHandlerThatOutlivesTheStopIsLeftBehind) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    int second;  // the second signal, or 0
  } cases[] = {
      {"deadline", 200ms, 0},
      {"second SIGTERM", 1h, SIGTERM},
      {"SIGINT after SIGTERM", 1h, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldHandler held;
    const std::string sock = notify_.Dir() + "/stuck.sock";
    RunOptions options;
    options.ShutdownTimeout = c.timeout;
    std::weak_ptr<http::Handler> handler;
    {
      http::HandlerPtr h = held.Handler();
      handler = h;
      Start({"unix?path=" + sock}, std::move(h), options);
    }
    ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
    auto conn = testing::Conn::Unix(sock);
    ASSERT_TRUE(conn.ok() && conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.AwaitEntered());
    Signal(SIGTERM);
    ASSERT_TRUE(notify_.Await("STOPPING=1", 10s, &states_));
    if (c.second != 0) Signal(c.second);
    const bool returned = AwaitReturn(20s);
    // Else Run waits for the handler: let it go, so that the test ends.
    if (!returned) held.Release();
    EXPECT_TRUE(returned) << "Run waits for the handler";
    EXPECT_EQ(Join(), 1);
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_NE(Log().find("velport: " + Quote("unix?path=" + sock) +
                         ": handlers still running after the shutdown; returning without them\n"),
              std::string::npos)
        << Log();
    held.Release();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!handler.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(handler.expired()) << "the server left behind is still there";
    ClearLog();
  }
}

// While an event loop is stuck (a blocked handler that the loop's
// hand-off threshold, an hour, keeps on it), Run holds its watchdog pings
// back, so the service manager can restart the service; they come back
// once the loop answers again.
TEST_F(RunTest, WatchdogPingsAreHeldBackWhileALoopIsStuck) {
  ASSERT_EQ(::setenv("WATCHDOG_USEC", "100000", 1), 0);  // a ping every 50 ms
  struct Unset {
    ~Unset() { ::unsetenv("WATCHDOG_USEC"); }
  } unset;
  HeldHandler held;
  const std::string sock = notify_.Dir() + "/stuck.sock";
  RunOptions options;
  options.Server.Threads = 1;
  options.Server.HandoffAfter = std::chrono::hours(1);
  Start({"unix?path=" + sock}, held.Handler(), options);
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << Log();
  ASSERT_TRUE(notify_.Await("WATCHDOG=1", 10s, &states_));
  auto conn = testing::Conn::Unix(sock);
  ASSERT_TRUE(conn.ok() && conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.AwaitEntered());
  EXPECT_TRUE(AwaitLog("velport: watchdog: an event loop has not answered since the last ping")) << Log();
  // Pings sent before that line are queued already; none comes after it.
  while (notify_.Next(0ms)) {
  }
  std::vector<std::string> later;
  while (auto st = notify_.Next(500ms)) later.push_back(*st);
  EXPECT_EQ(std::count(later.begin(), later.end(), "WATCHDOG=1"), 0);
  held.Release();
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late\n");
  EXPECT_TRUE(notify_.Await("WATCHDOG=1", 10s, &states_));
  EXPECT_TRUE(AwaitLog("velport: watchdog: the event loops answer again")) << Log();
  Signal(SIGTERM);
  EXPECT_EQ(Join(), 0);
}

}  // namespace
}  // namespace velport
