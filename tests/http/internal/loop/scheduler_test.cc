// How the server's threads follow its load: bounded under a load of fast
// handlers, and a cap on blocked handlers that makes requests wait rather
// than fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/thread_count.h"
#include "support/tls_certs.h"
#include "velport/base/context.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::ProcessThreads;
using testing::Conn;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;
using testing::TestServer;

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

// At the cap on blocked handlers a loop starts no handler it could not
// hand off: requests wait for a thread in the order they came, each
// starting as a blocked handler returns, and meanwhile the loop goes on
// (a malformed request is refused at once).
TEST(BlockedHandlers, BeyondTheCapRequestsWaitInArrivalOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entered;
  std::set<std::string> released;
  ServerOptions opts;
  opts.Threads = 1;
  opts.MaxBlockedHandlers = 2;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 std::unique_lock lk(mu);
                 entered.push_back(r.Path);
                 cv.notify_all();
                 cv.wait_for(lk, 30s, [&] { return released.count(r.Path) > 0; });
                 (void)w.Write("done " + r.Path);
               }),
               opts);
  const auto enteredCount = [&](size_t n, std::chrono::milliseconds within) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return entered.size() >= n; });
  };
  const auto release = [&](const std::string& path) {
    std::lock_guard lk(mu);
    released.insert(path);
    cv.notify_all();
  };
  constexpr int kClients = 5;
  std::vector<Conn> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (i < opts.MaxBlockedHandlers)
      ASSERT_TRUE(enteredCount(i + 1, 10s));
    else
      std::this_thread::sleep_for(200ms);  // so that the arrival order is the sending order
  }
  EXPECT_FALSE(enteredCount(opts.MaxBlockedHandlers + 1, 300ms)) << "a handler started beyond the cap";
  Conn bad = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(bad.Send("NOT A REQUEST\r\n\r\n"));
  auto refused = bad.Read();
  ASSERT_TRUE(refused) << "the loop does not answer at the cap";
  EXPECT_EQ(refused->status, 400);
  // Each handler that returns lets the oldest waiting request in.
  for (int i = 0; i + opts.MaxBlockedHandlers < kClients; ++i) {
    release("/" + std::to_string(i));
    ASSERT_TRUE(enteredCount(static_cast<size_t>(opts.MaxBlockedHandlers + i + 1), 10s));
    std::lock_guard lk(mu);
    EXPECT_EQ(entered.back(), "/" + std::to_string(i + opts.MaxBlockedHandlers));
  }
  for (int i = 0; i < kClients; ++i) release("/" + std::to_string(i));
  for (int i = 0; i < kClients; ++i) {
    auto r = conns[static_cast<size_t>(i)].Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done /" + std::to_string(i));
  }
}

struct AtTheCapCase {
  const char* name;
  const char* path;  // what each stream of the clients asks for
};

class ClientsAtTheCap : public ::testing::TestWithParam<AtTheCapCase> {};

// Four connections of 100 streams each hold a handler waiting on their
// client (a body that never comes, or a response the client gives no
// window for): more than the cap on blocked handlers. The loops go on
// meanwhile, so when the clients leave every wait ends, a request that
// came while they were there is answered, fresh clients are served, the
// threads go back and a shutdown finishes.
TEST_P(ClientsAtTheCap, Http2ClientsCannotWedgeTheServer) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const int before = ProcessThreads();
  ServerOptions opts;
  opts.Threads = 4;
  std::atomic<int> waiting{0};
  auto handler = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/upload") {
      ++waiting;
      char buf[4096];
      for (;;) {
        auto [n, err] = r.body->Read(buf, sizeof buf);
        if (err || n == 0) break;
      }
      --waiting;
      return;
    }
    if (r.Path == "/download") {
      ++waiting;
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 64; ++i)
        if (w.Write(chunk).err) break;
      --waiting;
      return;
    }
    (void)w.Write("hello\n");
  });
  testing::HttpsTestServer s(handler, opts, certs);
  const std::string path = GetParam().path;
  const std::string noBody;
  {
    std::vector<std::unique_ptr<testing::H2Client>> clients;
    for (int c = 0; c < 4; ++c) {
      clients.push_back(std::make_unique<testing::H2Client>(
          s.port(), std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
      ASSERT_TRUE(clients.back()->ok());
      for (int i = 0; i < 100; ++i) {
        if (path == "/upload")
          clients.back()->Request(path, &noBody, 1000);
        else
          clients.back()->Request(path);
      }
    }
    // Every blocked-handler slot is taken.
    const auto filled = std::chrono::steady_clock::now() + 60s;
    while (waiting < opts.MaxBlockedHandlers && std::chrono::steady_clock::now() < filled)
      for (auto& c : clients) (void)c->Pump([] { return false; }, std::chrono::steady_clock::now() + 5ms);
    ASSERT_GE(waiting, opts.MaxBlockedHandlers);
    testing::H2Client ordinary(s.port());
    ASSERT_TRUE(ordinary.ok()) << "no handshake while the slots are taken";
    const int32_t id = ordinary.Request("/");
    (void)ordinary.Pump([] { return false; }, std::chrono::steady_clock::now() + 200ms);
    clients.clear();  // the clients go away
    ASSERT_TRUE(ordinary.Pump([&] { return ordinary.At(id).closed; }, std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(ordinary.At(id).body, "hello\n");
  }
  const auto ended = std::chrono::steady_clock::now() + 30s;
  while (waiting > 0 && std::chrono::steady_clock::now() < ended) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting, 0) << "handlers still wait on clients that left";
  testing::H2Client fresh(s.port());
  ASSERT_TRUE(fresh.ok());
  const int32_t id = fresh.Request("/");
  ASSERT_TRUE(fresh.Pump([&] { return fresh.At(id).closed; }, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(fresh.At(id).body, "hello\n");
  // Spare threads beyond a few go after two idle seconds.
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (ProcessThreads() - before > opts.Threads + 2 + 8 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(ProcessThreads() - before, opts.Threads + 2 + 8);
  auto stop = std::async(std::launch::async, [&] { return s.server().Shutdown(Context::Background()); });
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "shutdown does not finish";
  EXPECT_FALSE(stop.get());
}

INSTANTIATE_TEST_SUITE_P(Waits, ClientsAtTheCap,
                         ::testing::Values(AtTheCapCase{"BodiesThatNeverCome", "/upload"},
                                           AtTheCapCase{"ResponsesWithNoWindow", "/download"}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace velport::http
