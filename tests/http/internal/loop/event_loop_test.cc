// How a loop waits: after work it polls for a moment before it sleeps (only
// while its events come that close together), and whatever comes while it
// polls or sleeps is still seen; an idle loop sleeps.
#include "velport/http/internal/loop/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "velport/http/internal/loop/scheduler.h"
#include "velport/http/options.h"

namespace velport::http::internal {
namespace {

using namespace std::chrono_literals;

// Waits (five seconds at most) until `done` holds.
template <typename F>
bool WaitFor(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Reads what its end of a socket pair gets, to the last byte (its events
// are edge-triggered), and counts the bytes.
class Counter final : public IoWatcher {
 public:
  explicit Counter(int fd) : fd_(fd) {}
  void OnIo(uint32_t) override {
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      seen.fetch_add(static_cast<size_t>(n), std::memory_order_release);
    }
  }
  std::atomic<size_t> seen{0};

 private:
  int fd_;
};

// The poll before sleeping: none, the default, and one long enough that
// every quick event below comes while it lasts.
class LoopWait : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  LoopWait() : sched_(Options(), std::make_shared<const ServerLog>()), loop_(sched_.PickLoop()) {}
  static ServerOptions Options() {
    ServerOptions o;
    o.Threads = 1;
    o.PollBeforeSleep = GetParam();
    return o;
  }
  // Runs `fn` on the loop's runner and waits for it.
  template <typename F>
  void OnLoop(F fn) {
    std::promise<void> ran;
    loop_.Post([&] {
      fn();
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }

  Scheduler sched_;
  EventLoop& loop_;
};

// A loop that has just run work goes back to sleep on its own, and a post
// or an event after that wakes it: the moment it polls is bounded, and
// costs an idle server nothing.
TEST_P(LoopWait, SleepsAfterWorkAndWakesAgain) {
  OnLoop([] {});
  EXPECT_TRUE(WaitFor([&] { return !loop_.Awake(); })) << "the loop never went to sleep after its work";
  OnLoop([] {});
  EXPECT_TRUE(WaitFor([&] { return !loop_.Awake(); }));

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto counter = std::make_shared<Counter>(sv[0]);
  OnLoop([&] { ASSERT_TRUE(loop_.Watch(sv[0], counter.get(), counter)); });
  EXPECT_TRUE(WaitFor([&] { return !loop_.Awake(); }));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_TRUE(WaitFor([&] { return counter->seen.load(std::memory_order_acquire) == 1; }))
      << "an event for a sleeping loop was not seen";
  OnLoop([&] { loop_.Unwatch(sv[0]); });
  ::close(sv[0]);
  ::close(sv[1]);
}

// Bytes that come while the loop polls after its last event (each sent
// as soon as the one before was read) and bytes that come once it sleeps
// again are all read: an event found by a poll is dispatched like one a
// sleeping wait returns.
TEST_P(LoopWait, EventsWhilePollingAndAfterAreSeen) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto counter = std::make_shared<Counter>(sv[0]);
  OnLoop([&] { ASSERT_TRUE(loop_.Watch(sv[0], counter.get(), counter)); });
  constexpr size_t kQuick = 2000;
  for (size_t i = 1; i <= kQuick; ++i) {
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    // Spins, so that the next byte comes while the loop still polls.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (counter->seen.load(std::memory_order_acquire) < i) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "byte " << i << " was not seen";
    }
  }
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitFor([&] { return !loop_.Awake(); }));
    ASSERT_EQ(::write(sv[1], "y", 1), 1);
    EXPECT_TRUE(WaitFor([&] { return counter->seen.load(std::memory_order_acquire) == kQuick + i; }));
  }
  OnLoop([&] { loop_.Unwatch(sv[0]); });
  ::close(sv[0]);
  ::close(sv[1]);
}

// A loop polls only while its events come closer together than its poll:
// one whose events come further apart sleeps right after each, instead
// of burning a processor for the poll's length every time.
TEST(LoopPoll, OnlyWhileEventsComeCloserThanThePoll) {
  constexpr auto kPoll = 1000ms;
  ServerOptions o;
  o.Threads = 1;
  o.PollBeforeSleep = kPoll;
  Scheduler sched(o, std::make_shared<const ServerLog>());
  EventLoop& loop = sched.PickLoop();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto counter = std::make_shared<Counter>(sv[0]);
  std::promise<void> watched;
  loop.Post([&] {
    EXPECT_TRUE(loop.Watch(sv[0], counter.get(), counter));
    watched.set_value();
  });
  ASSERT_EQ(watched.get_future().wait_for(5s), std::future_status::ready);
  size_t sent = 0;
  // Sends a byte and waits until the loop has read it.
  const auto send = [&] {
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return counter->seen.load(std::memory_order_acquire) == sent; }));
  };
  // How long the loop stays awake after its last event, up to `most`.
  const auto awakeFor = [&](std::chrono::milliseconds most) {
    const auto from = std::chrono::steady_clock::now();
    while (loop.Awake() && std::chrono::steady_clock::now() - from < most) std::this_thread::sleep_for(1ms);
    return std::chrono::steady_clock::now() - from;
  };
  ASSERT_TRUE(WaitFor([&] { return !loop.Awake(); }));
  // Events further apart than the poll: asleep again well before a poll
  // would have ended.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(kPoll + 200ms);
    send();
    EXPECT_LT(awakeFor(kPoll), kPoll / 2) << "event " << i << ": the loop polled after a long sleep";
  }
  // Events close together: after one that came soon after a sleep began,
  // the loop polls, and is still awake a while later.
  send();
  ASSERT_TRUE(WaitFor([&] { return !loop.Awake(); }));
  std::this_thread::sleep_for(20ms);
  send();
  EXPECT_GE(awakeFor(kPoll / 4), kPoll / 4) << "the loop did not poll after a short sleep";
  std::promise<void> unwatched;
  loop.Post([&] {
    loop.Unwatch(sv[0]);
    unwatched.set_value();
  });
  ASSERT_EQ(unwatched.get_future().wait_for(5s), std::future_status::ready);
  ::close(sv[0]);
  ::close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(Poll, LoopWait, ::testing::Values(0us, ServerOptions{}.PollBeforeSleep, 5000us),
                         [](const auto& p) { return std::to_string(p.param.count()) + "us"; });

}  // namespace
}  // namespace velport::http::internal
