// A handler that streams (server-sent events, a long response written in
// parts): what each Flush sends reaches the client while the handler goes
// on, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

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

}  // namespace
}  // namespace velport::http
