// Handlers that wait on the library (a body that does not come, a client
// that does not read, a channel) park their stacks: however many wait, the
// server keeps a few threads, serves fresh clients, and ends each wait as
// its client leaves.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/thread_count.h"
#include "support/tls_certs.h"
#include "velport/base/chan.h"
#include "velport/base/context.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::ProcessThreads;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool WaitFor(Pred done, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Far more waiting handlers than the cap on blocked ones, which holds
// only for handlers blocked in code of their own.
constexpr int kWaiters = 120;
constexpr int kLoops = 4;
constexpr int kCap = 16;

ServerOptions Options() {
  ServerOptions o;
  o.Threads = kLoops;
  o.MaxBlockedHandlers = kCap;
  return o;
}

// What the handlers saw: how many started, how many still wait, and how
// many of those waits failed (the client went away).
struct Tally {
  std::atomic<int> started{0};
  std::atomic<int> waiting{0};
  std::atomic<int> failed{0};
};

HandlerPtr WaitingHandler(Tally& t) {
  return MakeHandler([&t](ResponseWriter& w, Request& r) {
    if (r.Path == "/upload") {
      ++t.started;
      ++t.waiting;
      char buf[4096];
      for (;;) {
        auto [n, err] = r.body->Read(buf, sizeof buf);
        if (err) ++t.failed;
        if (err || n == 0) break;
      }
      --t.waiting;
      return;
    }
    if (r.Path == "/download") {
      ++t.started;
      ++t.waiting;
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 256; ++i) {
        if (w.Write(chunk).err) {
          ++t.failed;
          break;
        }
      }
      --t.waiting;
      return;
    }
    (void)w.Write("hello\n");
  });
}

enum class Proto { Http1, Http2 };

struct SlowCase {
  const char* name;
  Proto proto;
  const char* path;
};

class SlowClients : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowClients, ParkWithoutThreadsAndFailWhenTheClientLeaves) {
  const SlowCase& c = GetParam();
  const int before = ProcessThreads();
  Tally t;
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::unique_ptr<testing::TestServer> plain;
  std::unique_ptr<testing::HttpsTestServer> tls;
  if (c.proto == Proto::Http1)
    plain = std::make_unique<testing::TestServer>(WaitingHandler(t), Options());
  else
    tls = std::make_unique<testing::HttpsTestServer>(WaitingHandler(t), Options(), certs);
  const int port = plain ? plain->port() : tls->port();
  const std::string path = c.path;
  const bool upload = path == "/upload";

  std::vector<testing::Conn> conns;
  std::unique_ptr<testing::H2Client> h2;
  if (c.proto == Proto::Http1) {
    for (int i = 0; i < kWaiters; ++i) {
      conns.push_back(testing::Conn::Tcp("127.0.0.1", port));
      ASSERT_TRUE(conns.back().ok());
      const int small = 4096;  // the client takes little before it stops reading
      ::setsockopt(conns.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(conns.back().Send(upload ? "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"
                                           : "GET /download HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
  } else {
    // No window for the responses; bodies declared and never sent.
    h2 = std::make_unique<testing::H2Client>(
        port, std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    ASSERT_TRUE(h2->ok());
    const std::string noBody;
    for (int i = 0; i < kWaiters; ++i) upload ? (void)h2->Request(path, &noBody, 1000) : (void)h2->Request(path);
  }
  const auto pump = [&] {
    if (h2) (void)h2->Pump([] { return false; }, Clock::now() + 5ms);
  };
  // Every request has its handler waiting: none queues behind the cap.
  const auto filled = Clock::now() + 30s;
  while (t.started < kWaiters && Clock::now() < filled) {
    pump();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(t.started, kWaiters);
  for (int i = 0; i < 40; ++i) pump();  // the downloads fill what the sockets take

  // While they wait: a fresh client is served, and the threads stay few.
  if (c.proto == Proto::Http1) {
    auto got = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(got) << "a fresh client is not served";
    EXPECT_EQ(got->body, "hello\n");
  } else {
    testing::H2Client fresh(port);
    ASSERT_TRUE(fresh.ok()) << "no handshake while the handlers wait";
    const int32_t id = fresh.Request("/");
    ASSERT_TRUE(fresh.Pump([&] { return fresh.At(id).closed; }, Clock::now() + 10s));
    EXPECT_EQ(fresh.At(id).body, "hello\n");
  }
  EXPECT_EQ(t.waiting, kWaiters);
  // A download's first megabytes go as fast as the kernel copies them,
  // which can take a handler past the hand-off threshold: the threads it
  // took go back once it has parked (spares linger two seconds).
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() - before <= kLoops + 2 + 8; }, 10s))
      << ProcessThreads() - before << " threads for waiting handlers";

  // The clients go: every wait fails, and the handlers return.
  conns.clear();
  h2.reset();
  EXPECT_TRUE(WaitFor([&] { return t.waiting == 0; }, 30s)) << t.waiting << " handlers still wait";
  EXPECT_EQ(t.failed, kWaiters);
  auto stop = std::async(std::launch::async, [&] {
    return plain ? plain->server().Shutdown(Context::Background()) : tls->server().Shutdown(Context::Background());
  });
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "shutdown does not finish";
  EXPECT_FALSE(stop.get());
}

INSTANTIATE_TEST_SUITE_P(Parked, SlowClients,
                         ::testing::Values(SlowCase{"Http1Uploads", Proto::Http1, "/upload"},
                                           SlowCase{"Http1Downloads", Proto::Http1, "/download"},
                                           SlowCase{"Http2Uploads", Proto::Http2, "/upload"},
                                           SlowCase{"Http2Downloads", Proto::Http2, "/download"}),
                         [](const auto& c) { return std::string(c.param.name); });

// Long-polls parked on a channel hold no thread, and each wakes with the
// value sent to it.
TEST(ParkedHandlers, LongPollsOnAChanWakeWithTheirValue) {
  const int before = ProcessThreads();
  Chan<std::string> ch;
  std::atomic<int> polling{0};
  auto handler = MakeHandler([&](ResponseWriter& w, Request&) {
    ++polling;
    std::optional<std::string> v = ch.Recv();
    (void)w.Write(v ? *v : "closed");
  });
  testing::TestServer s(handler, Options());
  std::vector<testing::Conn> conns;
  for (int i = 0; i < kWaiters; ++i) {
    conns.push_back(testing::Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().ok());
    ASSERT_TRUE(conns.back().Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return polling == kWaiters; }, 30s)) << polling << " of the polls started";
  EXPECT_LE(ProcessThreads() - before, kLoops + 2 + 8) << "parked polls hold threads";
  std::thread sender([&] {
    for (int i = 0; i < kWaiters; ++i) ch.Send("value");
  });
  for (auto& c : conns) {
    auto got = c.Read();
    ASSERT_TRUE(got) << "a poll got no answer";
    EXPECT_EQ(got->body, "value");
  }
  sender.join();
}


// A handler waiting for its context's deadline parks like any channel
// wait, and each wakes at its deadline.
TEST(ParkedHandlers, WaitsOnAContextsDoneParkToo) {
  const int before = ProcessThreads();
  std::atomic<int> waiting{0};
  auto handler = MakeHandler([&](ResponseWriter& w, Request&) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    ++waiting;
    (void)ctx.Done().Recv();
    (void)w.Write(ctx.Err().Message());
    cancel();
  });
  testing::TestServer s(handler, Options());
  std::vector<testing::Conn> conns;
  for (int i = 0; i < kWaiters; ++i) {
    conns.push_back(testing::Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return waiting == kWaiters; }, 30s)) << waiting << " of the handlers started";
  EXPECT_LE(ProcessThreads() - before, kLoops + 2 + 8 + 1) << "waits on Done hold threads";  // + the timer thread
  for (auto& c : conns) {
    auto got = c.Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "context deadline exceeded");
  }
}

// An HTTP/2 stream the client gives no window queues only a little of
// its handler's output (the handler waits with the rest), and takes the
// rest as soon as the client gives room.
TEST(ParkedHandlers, AStreamWithoutWindowQueuesLittle) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  constexpr int kWrites = 256;
  std::atomic<int> written{0};
  auto handler = MakeHandler([&](ResponseWriter& w, Request&) {
    const std::string piece(1024, 'x');
    for (int i = 0; i < kWrites; ++i) {
      if (w.Write(piece).err) return;
      ++written;
    }
  });
  testing::HttpsTestServer s(handler, Options(), certs);
  testing::H2Client client(s.port(), std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  ASSERT_TRUE(client.ok());
  const int32_t id = client.Request("/");
  ASSERT_TRUE(client.Pump([&] { return written > 0; }, Clock::now() + 10s));
  (void)client.Pump([] { return false; }, Clock::now() + 300ms);
  // 4 KiB before the head goes, 4 KiB queued, and a write in progress.
  EXPECT_LE(written, 12) << "a stream with no window queued " << written << " KiB";
  client.Grant(id, 1 << 20);
  ASSERT_TRUE(client.Pump([&] { return client.At(id).closed; }, Clock::now() + 30s));
  EXPECT_EQ(written, kWrites);
  EXPECT_EQ(client.At(id).body.size(), size_t{kWrites} * 1024);
}

// A body that comes in pieces, with the handler parked between them (and
// its empty read buffer back in the loop's pool), arrives whole, however
// its framing is split.
TEST(ParkedHandlers, ABodyInPiecesArrivesWholeAcrossParks) {
  auto handler = MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[3];  // small reads: several per piece, and a park per piece
    for (;;) {
      auto [n, err] = r.body->Read(buf, sizeof buf);
      if (err) {
        (void)w.Write("error: " + err.Message());
        return;
      }
      if (n == 0) break;
      body.append(buf, n);
    }
    (void)w.Write(body);
  });
  testing::TestServer s(handler, Options());
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // after the head, each sent alone
    const char* head;
  };
  const std::vector<Case> cases = {
      {"length", {"hello ", "parked ", "world"}, "Content-Length: 18\r\n"},
      {"chunked", {"6\r\nhello \r", "\n7\r\nparked \r\n5", "\r\nworld\r\n0\r\n", "\r\n"},
       "Transfer-Encoding: chunked\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Conn conn = testing::Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(conn.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + c.head + "\r\n"));
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(30ms);  // the handler parks with nothing buffered
      ASSERT_TRUE(conn.Send(piece));
    }
    auto got = conn.Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "hello parked world");
  }
}

// A handler parked on something other than its connection is not woken by
// the server's close. Destroying the server unwinds it: its destructors
// run, and the channel keeps no trace of the receiver that went.
TEST(ParkedHandlers, DestroyingTheServerUnwindsHandlersParkedOnAChan) {
  Chan<std::string> ch;
  std::atomic<int> polling{0};
  std::atomic<int> unwound{0};
  struct Mark {
    std::atomic<int>& n;
    ~Mark() { ++n; }
  };
  auto handler = MakeHandler([&](ResponseWriter& w, Request&) {
    Mark m{unwound};
    ++polling;
    std::optional<std::string> v = ch.Recv();
    (void)w.Write(v ? *v : "closed");
  });
  {
    testing::TestServer s(handler, Options());
    std::vector<testing::Conn> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(testing::Conn::Tcp("127.0.0.1", s.port()));
      ASSERT_TRUE(conns.back().Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(WaitFor([&] { return polling == 8; }, 30s));
  }
  EXPECT_EQ(unwound, 8);
  auto got = std::async(std::launch::async, [&] {
    std::string v;
    return ch.RecvFor(30s, &v) == Chan<std::string>::RecvStatus::Value ? v : std::string("none");
  });
  EXPECT_TRUE(ch.Send("after"));
  EXPECT_EQ(got.get(), "after");
}

// Without stacks to be had (here: a size no mapping can have), the loops
// run on their threads' own stacks and waits block as they did before
// parking: the server still serves, waits still end, and it says so once.
TEST(ParkedHandlers, WithoutStacksWaitsBlockAndTheServerServes) {
  ServerOptions o = Options();
  o.HandlerStackSize = size_t{1} << 50;
  std::mutex mu;
  std::vector<std::string> logged;
  o.ErrorLog = [&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.emplace_back(line);
  };
  Tally t;
  testing::TestServer s(WaitingHandler(t), o);
  std::vector<testing::Conn> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(testing::Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return t.waiting == 4; }, 30s));
  auto got = testing::Fetch(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "hello\n");
  conns.clear();
  EXPECT_TRUE(WaitFor([&] { return t.waiting == 0; }, 30s));
  EXPECT_EQ(t.failed, 4);
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "http: no stack for an event loop; its handlers' waits block their threads"),
            1);
}

// Reads the request's body to its end a byte at a time: with a client
// that keeps sending, each read finds a byte buffered and never waits.
void SinkByteByByte(Request& r) {
  char buf[1];
  for (;;) {
    auto [n, err] = r.body->Read(buf, sizeof buf);
    if (err || n == 0) return;
  }
}

// A client that always has more of its body to send never makes its
// handler's reads wait (this handler takes a byte at a time); the
// loop's other connections still get their turns. One loop, and no
// hand-off to another thread to hide it.
TEST(ParkedHandlers, AnUploadThatNeverLetsItsHandlerWaitDoesNotKeepTheLoop) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path != "/sink") return (void)w.Write("ok");
    SinkByteByByte(r);
    (void)w.Write("sunk");
  });
  ServerOptions o;
  o.Threads = 1;
  o.HandoffAfter = std::chrono::hours(1);
  testing::TestServer s(h, o);
  testing::Conn flood = testing::Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(flood.Send("POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto until = Clock::now() + 30s;  // bounds the flood
    const std::string chunk(64 << 10, 'f');
    while (!stop.load() && Clock::now() < until &&
           ::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(100ms);  // the sink is busy
  auto r = testing::Fetch(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r && r->body == "ok");
  stop = true;
  ::shutdown(flood.fd(), SHUT_RDWR);
  writer.join();
}

// A handler that gave its loop a turn waited for the library, not in code
// of its own: its connection's next request starts inline like any other,
// not on a thread as if the last one had blocked.
TEST(ParkedHandlers, AHandlerThatTookTurnsIsNoBlockingOne) {
  std::atomic<Server*> server{nullptr};
  std::atomic<int64_t> blockedInNext{-1};
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/next") {
      blockedInNext = server.load()->Stats().BlockedHandlers;
      return (void)w.Write("next");
    }
    SinkByteByByte(r);
    (void)w.Write("sunk");
  });
  ServerOptions o;
  o.Threads = 1;
  o.HandoffAfter = std::chrono::hours(1);
  testing::TestServer s(h, o);
  server = &s.server();
  testing::Conn c = testing::Conn::Tcp("127.0.0.1", s.port());
  const std::string body(1 << 20, 'b');
  ASSERT_TRUE(c.Send("POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  auto sunk = c.Read();
  ASSERT_TRUE(sunk && sunk->body == "sunk");
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next && next->body == "next");
  EXPECT_EQ(blockedInNext.load(), 0);
}

}  // namespace
}  // namespace velport::http
