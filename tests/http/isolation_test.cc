// A handler that blocks, or a client that stops half-way, delays no other
// connection and no other HTTP/2 stream. The bounds are generous (seconds):
// they tell "served at once" from "served when the blocker lets go", and
// the blockers are released only after the others were answered or the
// bound passed, so a failure shows as a count of requests left waiting.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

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
using Clock = std::chrono::steady_clock;
using testing::Conn;
using testing::H2Client;
using testing::TestServer;

// How long the other clients may wait for their answer while something
// blocks: far above any scheduling noise, far below the blockers' hold.
constexpr auto kBound = 2s;
// Event loops of the server under test: few, so that today a few blocked
// handlers stall every client their loops carry.
constexpr int kLoops = 2;

// Handlers that the test holds back until it says so, and a count of the
// handlers that have started.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  void Arrive() {
    std::lock_guard lk(mu);
    ++entered;
    cv.notify_all();
  }
  void Enter() {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    // Bounded so that a failing test still ends.
    cv.wait_for(lk, 30s, [&] { return open; });
  }
  int Entered() {
    std::lock_guard lk(mu);
    return entered;
  }
  int WaitEntered(int n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, bound, [&] { return entered >= n; });
    return entered;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// "/block" waits on the gate, "/upload" reads the whole body and answers
// its size, anything else answers "hello\n" at once without reading a body.
HandlerPtr GatedHandler(Gate& gate, std::atomic<int>* fast = nullptr) {
  return MakeHandler([&gate, fast](ResponseWriter& w, Request& r) {
    if (r.Path == "/block") {
      gate.Enter();
      (void)w.Write("released\n");
    } else if (r.Path == "/upload") {
      gate.Arrive();
      auto [body, err] = r.ReadAll();
      (void)w.Write(err ? "error\n" : std::to_string(body.size()));
    } else {
      if (fast) fast->fetch_add(1);
      (void)w.Write("hello\n");
    }
  });
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Keep-alive connections that have each been answered once, so that the
// server has accepted them and given them to its loops.
std::vector<Conn> OpenServed(int port, int n) {
  std::vector<Conn> conns;
  for (int i = 0; i < n; ++i) {
    Conn c = Conn::Tcp("127.0.0.1", port);
    EXPECT_TRUE(c.ok() && c.Send(kGet) && c.Read()) << "connection " << i << " was not served before the test";
    conns.push_back(std::move(c));
  }
  return conns;
}

// Sends one GET on each connection, then reads the answers against one
// deadline `bound` after the sends; returns the connections whose answer
// did not come in time (it stays due there for a later Read).
std::vector<Conn*> LateAnswers(const std::vector<Conn*>& conns, std::chrono::milliseconds bound) {
  for (Conn* c : conns) EXPECT_TRUE(c->Send(kGet));
  const auto deadline = Clock::now() + bound;
  // Waits on all of them at once, so that one late answer costs the
  // others nothing.
  std::vector<Conn*> pending = conns, late;
  while (!pending.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    for (Conn* c : pending) fds.push_back({c->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    std::vector<Conn*> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(pending[i]);
        continue;
      }
      // A short answer comes in one piece; one that does not, or a
      // closed connection, counts as late.
      auto r = pending[i]->Read(false, 500ms);
      if (!r) late.push_back(pending[i]);
      else EXPECT_EQ(r->body, "hello\n");
    }
    pending = std::move(still);
  }
  late.insert(late.end(), pending.begin(), pending.end());
  return late;
}

// Once the blockers let go, the late answers must still come: nothing was dropped.
void ExpectAnsweredLater(const std::vector<Conn*>& late) {
  for (Conn* c : late) {
    auto r = c->Read();
    EXPECT_TRUE(r && r->body == "hello\n") << "a delayed request got no answer at all";
  }
}

class Http1Isolation : public ::testing::Test {
 protected:
  void Start() { server_ = std::make_unique<TestServer>(GatedHandler(gate_, &fast_), kLoops); }
  void TearDown() override {
    // A handler still held would keep the server's destructor waiting.
    gate_.Open();
    server_.reset();
  }
  int port() const { return server_->port(); }

  Gate gate_;
  std::atomic<int> fast_{0};
  std::unique_ptr<TestServer> server_;
};

// Blocked handlers: 30 keep-alive connections, some of them held in a
// handler (on the gate, or in Body::Read of a body sent half-way); one
// request on each of the others must be answered within the bound.
TEST_F(Http1Isolation, OtherConnectionsAnsweredWhileHandlersBlock) {
  enum class Kind { Gate, HalfBody };
  struct Case {
    const char* name;
    Kind kind;
    int blocked;
  } cases[] = {
      {"one handler on the gate", Kind::Gate, 1},
      {"eight handlers on the gate", Kind::Gate, 8},
      {"one body sent half-way", Kind::HalfBody, 1},
      {"eight bodies sent half-way", Kind::HalfBody, 8},
  };
  constexpr int kConns = 30;
  constexpr size_t kBody = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_.entered = 0;
    gate_.open = false;
    Start();
    std::vector<Conn> conns = OpenServed(port(), kConns);
    ASSERT_EQ(conns.size(), static_cast<size_t>(kConns));

    for (int i = 0; i < c.blocked; ++i) {
      if (c.kind == Kind::Gate) {
        ASSERT_TRUE(conns[i].Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
      } else {
        ASSERT_TRUE(conns[i].Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                                  "\r\n\r\n" + std::string(kBody / 2, 'a')));
      }
    }
    // Blocked handlers on the same loop cannot all start while one holds it.
    const int entered = gate_.WaitEntered(c.blocked, 3s);
    EXPECT_EQ(entered, c.blocked) << "only " << entered << " of " << c.blocked << " blocking handlers started";

    std::vector<Conn*> others;
    for (int i = c.blocked; i < kConns; ++i) others.push_back(&conns[i]);
    const std::vector<Conn*> late = LateAnswers(others, kBound);
    EXPECT_EQ(late.size(), 0u) << late.size() << " of " << others.size()
                               << " other connections were not answered within " << kBound.count() << " s while "
                               << c.blocked << " handlers blocked";

    // Let go: every request is then answered, the late ones included.
    if (c.kind == Kind::Gate) {
      gate_.Open();
    } else {
      for (int i = 0; i < c.blocked; ++i) EXPECT_TRUE(conns[i].Send(std::string(kBody / 2, 'b')));
    }
    for (int i = 0; i < c.blocked; ++i) {
      auto r = conns[i].Read();
      ASSERT_TRUE(r) << "blocked request " << i << " got no answer after its release";
      EXPECT_EQ(r->body, c.kind == Kind::Gate ? "released\n" : std::to_string(kBody));
    }
    ExpectAnsweredLater(late);
    conns.clear();
    TearDown();
  }
}

// Pushes `bytes` into each connection without ever reading an answer,
// until all is sent or the server has taken nothing for a while (it stops
// reading a client whose answers back up, which is what it should do).
void PushUnread(std::vector<Conn>& conns, const std::string& bytes) {
  std::vector<size_t> sent(conns.size(), 0);
  for (Conn& c : conns) ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  auto lastProgress = Clock::now();
  while (Clock::now() - lastProgress < 1s) {
    bool all = true, progress = false;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (sent[i] == bytes.size()) continue;
      all = false;
      const ssize_t n = ::send(conns[i].fd(), bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        progress = true;
      }
    }
    if (all) return;
    if (progress) lastProgress = Clock::now();
    else std::this_thread::sleep_for(10ms);
  }
}

// Clients that stop half-way after their handler returned: the server must
// not wait for them on a loop's thread. Several such clients per loop; then
// keep-alive clients that were there before and fresh connections must be
// answered within the bound.
TEST_F(Http1Isolation, StalledClientsHoldNoLoop) {
  std::string pipelined;
  for (int i = 0; i < 50000; ++i) pipelined += kGet;
  struct Case {
    const char* name;
    std::string bytes;  // sent by each stalled client, whose answers are never read
  } cases[] = {
      {"Content-Length and part of the body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789"},
      {"chunked with no chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"50k pipelined GETs", pipelined},
  };
  constexpr int kStalled = 12;  // a few per loop, whichever loops they land on
  constexpr int kKeptAlive = 10, kFresh = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fast_ = 0;
    Start();
    std::vector<Conn> kept = OpenServed(port(), kKeptAlive);
    std::vector<Conn> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(Conn::Tcp("127.0.0.1", port()));
      // A small receive buffer, so that unread answers back up into the
      // server on any machine, however large its socket buffers grow.
      const int small = 64 << 10;
      ::setsockopt(stalled.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    PushUnread(stalled, c.bytes);
    // The stalled clients have done their harm once the server's count of
    // answered requests stops moving (bounded, in case it never settles).
    int last = -1;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && fast_.load() != last;) {
      last = fast_.load();
      std::this_thread::sleep_for(300ms);
    }
    std::vector<Conn> fresh;
    for (int i = 0; i < kFresh; ++i) fresh.push_back(Conn::Tcp("127.0.0.1", port()));
    std::vector<Conn*> probes;
    for (Conn& k : kept) probes.push_back(&k);
    for (Conn& f : fresh) probes.push_back(&f);
    const std::vector<Conn*> late = LateAnswers(probes, kBound);
    EXPECT_EQ(late.size(), 0u) << late.size() << " of " << kKeptAlive << " kept-alive and " << kFresh
                               << " fresh connections were not answered within " << kBound.count() << " s while "
                               << kStalled << " clients stalled";
    // Their hanging up must free whatever they held.
    stalled.clear();
    ExpectAnsweredLater(late);
    kept.clear();
    fresh.clear();
    TearDown();
  }
}

// A Server serving HTTPS on loopback on a thread of its own. Ends with the
// gate open, so that no handler outlives what it refers to.
struct TlsTestServer {
  TlsTestServer(Gate& g, const testing::TestCerts& certs) : gate(g), https(GatedHandler(g), Loops(), certs) {
    port = https.port();
  }
  ~TlsTestServer() {
    gate.Open();
    const Error served = https.Stop();
    EXPECT_TRUE(served.Is(ErrServerClosed)) << ErrorText(served);
  }
  static ServerOptions Loops() {
    ServerOptions o;
    o.Threads = kLoops;
    return o;
  }
  Gate& gate;
  testing::HttpsTestServer https;
  int port = 0;
};

// HTTP/2 over TLS: one stream's handler blocked (on the gate, or in
// Body::Read of a body sent half-way); other streams of the same
// connection and streams of other connections must be answered within the
// bound.
TEST(Http2Isolation, OtherStreamsAnsweredWhileOneBlocks) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  enum class Kind { Gate, HalfBody };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"handler on the gate", Kind::Gate}, {"body sent half-way", Kind::HalfBody}};
  constexpr int kSameConn = 8, kOtherConns = 8;
  constexpr size_t kBody = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TlsTestServer server(gate, certs);
    ASSERT_GT(server.port, 0);
    const int port = server.port;
    {
      H2Client a(port);
      ASSERT_TRUE(a.ok()) << "no HTTP/2 connection";
      std::vector<std::unique_ptr<H2Client>> others;
      for (int i = 0; i < kOtherConns; ++i) {
        others.push_back(std::make_unique<H2Client>(port));
        ASSERT_TRUE(others.back()->ok());
        const int32_t id = others.back()->Request("/");
        EXPECT_TRUE(others.back()->Pump([&] { return others.back()->Answered(id); }, Clock::now() + 10s))
            << "connection " << i << " was not served before the test";
      }

      const std::string half(kBody / 2, 'a');
      const int32_t blocked = c.kind == Kind::Gate ? a.Request("/block") : a.Request("/upload", &half, kBody);
      ASSERT_GT(blocked, 0);
      a.Pump([&] { return gate.Entered() > 0; }, Clock::now() + 5s);
      ASSERT_EQ(gate.WaitEntered(1, 1s), 1) << "the blocking handler did not start";

      std::vector<int32_t> same;
      for (int i = 0; i < kSameConn; ++i) same.push_back(a.Request("/"));
      std::vector<int32_t> other;
      for (auto& o : others) other.push_back(o->Request("/"));
      const auto deadline = Clock::now() + kBound;
      a.Pump([&] { return std::all_of(same.begin(), same.end(), [&](int32_t id) { return a.Answered(id); }); },
             deadline);
      for (size_t i = 0; i < others.size(); ++i)
        others[i]->Pump([&] { return others[i]->Answered(other[i]); }, deadline);
      const auto sameLate = std::count_if(same.begin(), same.end(), [&](int32_t id) { return !a.Answered(id); });
      size_t otherLate = 0;
      for (size_t i = 0; i < others.size(); ++i) otherLate += others[i]->Answered(other[i]) ? 0 : 1;
      EXPECT_EQ(sameLate, 0) << sameLate << " of " << kSameConn
                             << " streams on the blocked stream's connection were not answered within "
                             << kBound.count() << " s";
      EXPECT_EQ(otherLate, 0u) << otherLate << " of " << kOtherConns
                               << " other connections were not answered within " << kBound.count() << " s";

      if (c.kind == Kind::Gate) gate.Open();
      else a.Finish(blocked, std::string(kBody / 2, 'b'));
      EXPECT_TRUE(a.Pump([&] { return a.Answered(blocked); }, Clock::now() + 10s))
          << "the blocked stream got no answer after its release";
      EXPECT_EQ(a.At(blocked).body, c.kind == Kind::Gate ? "released\n" : std::to_string(kBody));
    }
  }
}

}  // namespace
}  // namespace velport::http
