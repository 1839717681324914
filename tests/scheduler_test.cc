// How the server's threads follow its load: bounded under a load of fast
// handlers, and a cap on blocked handlers that makes requests wait rather
// than fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/base/context.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;
using testing::TestServer;

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

HandlerPtr HelloHandler() {
  return MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
}

struct H2LoadCase {
  const char* name;
  const char* args;
};

class ThreadBound : public ::testing::TestWithParam<H2LoadCase> {};

// Fast handlers run inline on their loops: however many streams the
// clients keep open, the server runs its loops and a few threads more.
TEST_P(ThreadBound, Http2LoadOfFastHandlers) {
  if (RunCommand("command -v h2load").status != 0) GTEST_SKIP() << "h2load is not installed";
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const int before = ProcessThreads();
  ServerOptions opts;
  opts.Threads = 2;
  testing::HttpsTestServer s(HelloHandler(), opts, certs);
  const std::string port = std::to_string(s.port());
  std::atomic<bool> done{false};
  auto load = std::async(std::launch::async, [&] {
    auto r = RunCommand("h2load " + std::string(GetParam().args) + " " + ShellQuote("https://127.0.0.1:" + port + "/"));
    done = true;
    return r;
  });
  int most = 0;
  while (!done) {
    most = std::max(most, ProcessThreads() - before);
    std::this_thread::sleep_for(5ms);
  }
  const auto r = load.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" 0 failed"), std::string::npos) << r.output;
  // The loops, the watchdog, the serving thread, and at most a few spares.
  EXPECT_LE(most, opts.Threads + 2 + 8) << r.output;
  RecordProperty("most_threads", most);
}

INSTANTIATE_TEST_SUITE_P(Loads, ThreadBound,
                         ::testing::Values(H2LoadCase{"ManyConnections", "-n 20000 -c 64 -m 10 -t 2"},
                                           H2LoadCase{"ManyStreams", "-n 20000 -c 4 -m 1000 -t 2"}),
                         [](const auto& c) { return std::string(c.param.name); });

// Streams opened and reset at once, on many connections: the handlers run
// inline, and the thread count does not follow the attack.
TEST(RapidReset, Http2ThreadsStayBounded) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const int before = ProcessThreads();
  ServerOptions opts;
  opts.Threads = 2;
  testing::HttpsTestServer s(HelloHandler(), opts, certs);
  const int port = s.port();
  int most = 0;
  {
    std::vector<std::unique_ptr<testing::H2Client>> clients;
    for (int c = 0; c < 100; ++c) {
      clients.push_back(std::make_unique<testing::H2Client>(port));
      ASSERT_TRUE(clients.back()->ok());
    }
    for (int round = 0; round < 5; ++round) {
      for (auto& c : clients) {
        for (int i = 0; i < 20; ++i) c->Reset(c->Request("/"));
        (void)c->Pump([] { return false; }, std::chrono::steady_clock::now() + 1ms);
      }
      most = std::max(most, ProcessThreads() - before);
    }
    // The server still answers on them.
    for (auto& c : clients) {
      const int32_t id = c->Request("/");
      ASSERT_TRUE(c->Pump([&] { return c->At(id).closed; }, std::chrono::steady_clock::now() + 10s));
      EXPECT_EQ(c->At(id).body, "hello\n");
      most = std::max(most, ProcessThreads() - before);
    }
  }
  EXPECT_LE(most, opts.Threads + 2 + 8);
}

// At the cap on blocked handlers no loop is handed over: the requests
// behind a blocked loop wait, and all are answered once handlers return.
TEST(BlockedHandlers, BeyondTheCapRequestsWaitAndAllAreServed) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  ServerOptions opts;
  opts.Threads = 1;
  opts.MaxBlockedHandlers = 2;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
                 std::unique_lock lk(mu);
                 ++entered;
                 cv.notify_all();
                 cv.wait_for(lk, 30s, [&] { return open; });
                 (void)w.Write("done");
               }),
               opts);
  constexpr int kClients = 6;
  std::vector<Conn> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  {
    // The loop's own thread and the two it may hand over hold one handler
    // each; the others wait for the loop.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered >= 1 + opts.MaxBlockedHandlers; }));
    EXPECT_FALSE(cv.wait_for(lk, 300ms, [&] { return entered > 1 + opts.MaxBlockedHandlers; }));
    open = true;
    cv.notify_all();
  }
  for (auto& c : conns) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
}

}  // namespace
}  // namespace velport::http
