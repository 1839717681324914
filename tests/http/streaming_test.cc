// A handler that streams (server-sent events, a long response written in
// parts): what each Flush sends reaches the client while the handler goes
// on, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;

// Events a handler sends one at a time, each only once the client has
// seen the one before.
class EventSource {
 public:
  static constexpr int kEvents = 3;

  HandlerPtr Handler() {
    return MakeHandler([this](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      for (int i = 0; i < kEvents; ++i) {
        (void)w.Write("data: " + std::to_string(i) + "\n\n");
        w.Flush();
        std::unique_lock lk(mu_);
        // Bounded: a client that never sees the event lets the handler end.
        if (!cv_.wait_for(lk, 30s, [&] { return seen_ > i; })) return;
      }
    });
  }
  void Seen(int i) {
    std::lock_guard lk(mu_);
    seen_ = i + 1;
    cv_.notify_all();
  }
  static std::string Event(int i) { return "data: " + std::to_string(i) + "\n\n"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
};

TEST(Streaming, EachFlushReachesTheClientOverHttp1) {
  EventSource events;
  testing::TestServer s(events.Handler());
  testing::Conn c = testing::Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < EventSource::kEvents; ++i) {
    ASSERT_TRUE(c.AwaitBytes(EventSource::Event(i))) << "event " << i << " did not come while the handler ran";
    events.Seen(i);
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, EventSource::Event(0) + EventSource::Event(1) + EventSource::Event(2));
}

// The handler waits between events in code of its own, so its loop is
// handed to another thread meanwhile: what it posts from there must wake
// the loop's new runner.
TEST(Streaming, EachFlushReachesTheClientOverHttp2) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  EventSource events;
  testing::HttpsTestServer s(events.Handler(), ServerOptions{}, certs);
  testing::H2Client c(s.port());
  ASSERT_TRUE(c.ok());
  const int32_t id = c.Request("/events");
  for (int i = 0; i < EventSource::kEvents; ++i) {
    const std::string want = EventSource::Event(i);
    ASSERT_TRUE(c.Pump([&] { return c.At(id).body.find(want) != std::string::npos; },
                       std::chrono::steady_clock::now() + 10s))
        << "event " << i << " did not come while the handler ran; got: " << c.At(id).body;
    events.Seen(i);
  }
  ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(c.At(id).status, 200);
}

// A stream of events written every 20 ms, 50 of them, then "end": each
// write goes through at once, so only a deadline that every write looks
// at can cut it. What the handler saw is kept for the test.
class TimedStream {
 public:
  enum class Deadline { Server, Cleared, OwnShort };

  HandlerPtr Handler(Deadline d) {
    return MakeHandler([this, d](ResponseWriter& w, Request&) {
      if (d == Deadline::Cleared) (void)w.SetWriteDeadline(NoDeadline);
      if (d == Deadline::OwnShort) (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
      for (int i = 0; i < 50; ++i) {
        auto [n, err] = w.Write(EventSource::Event(i));
        if (err) {
          std::lock_guard lk(mu_);
          failure_ = err.Message();
          return;
        }
        w.Flush();
        std::this_thread::sleep_for(20ms);
      }
      (void)w.Write("data: end\n\n");
    });
  }
  std::string Failure() {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::string failure_;
};

struct DeadlineCase {
  const char* name;
  std::chrono::milliseconds serverTimeout;  // ServerOptions::WriteTimeout; 0: none
  TimedStream::Deadline deadline;
  bool cut;
};

class WriteDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// The write deadline holds for writes that do not wait as well, on both
// protocols; past it a write fails with "i/o timeout" and the response is
// cut (the connection closes, or the stream is reset). A handler may clear
// the server's deadline for its own response or set one of its own.
TEST_P(WriteDeadline, HoldsForEveryWriteOnBothProtocols) {
  const DeadlineCase& c = GetParam();
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  ServerOptions o;
  o.WriteTimeout = c.serverTimeout;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    TimedStream stream;
    std::string got;
    if (h2) {
      testing::HttpsTestServer s(stream.Handler(c.deadline), o, certs);
      testing::H2Client client(s.port());
      ASSERT_TRUE(client.ok());
      const int32_t id = client.Request("/events");
      ASSERT_TRUE(client.Pump([&] { return client.At(id).closed; }, std::chrono::steady_clock::now() + 30s));
      got = client.At(id).body;
    } else {
      testing::TestServer s(stream.Handler(c.deadline), o);
      testing::Conn conn = testing::Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(conn.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
      if (c.cut) {
        EXPECT_TRUE(conn.WaitClosed(30s, &got));
      } else {
        auto r = conn.Read(false, 30s);
        ASSERT_TRUE(r);
        got = r->body;
      }
    }
    EXPECT_EQ(got.find("data: end") != std::string::npos, !c.cut) << got;
    EXPECT_EQ(stream.Failure(), c.cut ? "i/o timeout" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteDeadline,
    ::testing::Values(DeadlineCase{"ServerDeadlineCutsTheStream", 300ms, TimedStream::Deadline::Server, true},
                      DeadlineCase{"HandlerClearsIt", 300ms, TimedStream::Deadline::Cleared, false},
                      DeadlineCase{"HandlerSetsItsOwn", 0ms, TimedStream::Deadline::OwnShort, true},
                      DeadlineCase{"NoneSet", 0ms, TimedStream::Deadline::Server, false}),
    [](const auto& c) { return std::string(c.param.name); });

// A handler's own read deadline: a body read waiting past it fails with
// "i/o timeout", on both protocols.
TEST(ReadDeadline, AHandlerSetsItsOwn) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::mutex mu;
  std::vector<std::string> failures;
  auto handler = MakeHandler([&](ResponseWriter& w, Request& r) {
    (void)w.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    auto [body, err] = r.ReadAll();
    std::lock_guard lk(mu);
    failures.push_back(err.Message());
  });
  const std::string part = "part";
  {
    testing::TestServer s(handler);
    testing::Conn conn = testing::Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + part));
    EXPECT_TRUE(conn.Read(false, 30s) || conn.WaitClosed(30s));
  }
  {
    testing::HttpsTestServer s(handler, ServerOptions{}, certs);
    testing::H2Client client(s.port());
    ASSERT_TRUE(client.ok());
    const int32_t id = client.Request("/", &part, 100);
    ASSERT_TRUE(client.Pump([&] { return client.At(id).closed; }, std::chrono::steady_clock::now() + 30s));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"i/o timeout", "i/o timeout"}));
}

}  // namespace
}  // namespace velport::http
