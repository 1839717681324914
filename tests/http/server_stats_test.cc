// Server::Stats over real connections: what it counts while a client holds
// a connection and a handler runs, inline on its loop or handed off.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;

// Checks cond before the clock, so a condition already true returns without sleeping. On timeout
// it returns false and leaves the failure to the caller's EXPECT_TRUE.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ServerStats, CountsHeldConnectionsAndRunningHandlers) {
  struct Case {
    const char* name;
    // 60 s outlasts the 30 s that one Eventually waits, so that handler stays on its loop; 1000 us
    // is 1 ms, soon passed while the handler waits for release.
    std::chrono::microseconds handoffAfter;
    int64_t blocked;  // whether the handler shows as blocked
  };
  const Case cases[] = {
      {"inline on its loop", std::chrono::seconds(60), 0},
      {"handed off", std::chrono::microseconds(1000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    // The handler captures this by value, which a plain std::future, being move-only, would not
    // allow.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    ServerOptions o;
    o.Threads = 2;
    o.HandoffAfter = c.handoffAfter;
    testing::TestServer s(MakeHandler([&, released](ResponseWriter& w, Request&) {
                            // A second set_value on the same promise would throw, so only one
                            // request may be sent per case.
                            entered.set_value();
                            released.wait();  // blocks in code of its own
                            (void)w.Write("done");
                          }),
                          o);
    const ServerStats before = s.server().Stats();
    EXPECT_EQ(before.OpenConnections, 0);
    EXPECT_EQ(before.RunningHandlers, 0);

    testing::Conn idle = testing::Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(idle.ok());
    // A client's connect can succeed before the server has counted the connection, so the count is
    // polled.
    EXPECT_TRUE(Eventually([&] { return s.server().Stats().OpenConnections == 1; }));
    EXPECT_EQ(s.server().Stats().RunningHandlers, 0);

    testing::Conn busy = testing::Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    entered.get_future().wait();
    EXPECT_TRUE(Eventually([&] {
      const ServerStats st = s.server().Stats();
      return st.OpenConnections == 2 && st.RunningHandlers == 1 && st.BlockedHandlers == c.blocked;
    }));
    if (c.blocked == 0) {
      // Not handed off, however long it waits: checked once more a little later.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(s.server().Stats().BlockedHandlers, 0);
    }
    // Must come before the read: the handler writes "done" only once this lets it go on.
    release.set_value();
    auto res = busy.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "done");
    // The client may have the whole response before the handler has returned and been counted out.
    EXPECT_TRUE(Eventually([&] {
      const ServerStats st = s.server().Stats();
      return st.RunningHandlers == 0 && st.BlockedHandlers == 0;
    }));
    { testing::Conn gone = std::move(idle); }
    // Closing idle takes the count from 2 to 1, as busy is still open.
    EXPECT_TRUE(Eventually([&] { return s.server().Stats().OpenConnections == 1; }));
  }
}

}  // namespace
}  // namespace velport::http
