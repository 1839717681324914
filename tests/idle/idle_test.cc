// The idle tracker: its channel closes once more than the timeout has
// passed since the latest tick, and never before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include "velport/idle/idle.h"

namespace velport::idle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool ClosedWithin(RecvChan<Empty> c, std::chrono::milliseconds bound) {
  Empty e;
  return c.RecvFor(bound, &e) == RecvChan<Empty>::RecvStatus::Closed;
}

TEST(Idler, GoesIdleAfterTheTimeoutAndNotBefore) {
  const auto start = Clock::now();
  auto i = CreateIdler(200ms);
  ASSERT_TRUE(ClosedWithin(i->Chan(), 10s));
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(Idler, TicksKeepItAwake) {
  // Generous against a loaded machine: a late tick must not fire it.
  auto i = CreateIdler(1s);
  const auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    i->Tick();
    EXPECT_FALSE(ClosedWithin(i->Chan(), 20ms));
  }
  const auto lastTick = Clock::now();
  i->Tick();
  ASSERT_TRUE(ClosedWithin(i->Chan(), 10s));
  EXPECT_GE(Clock::now() - lastTick, 1s);
}

TEST(Idler, ExtremeTimeouts) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Every timeout <= 0 goes idle at the monitor's first look, even with work
  // entered before it: the sum of the last tick and the most negative
  // timeout must not wrap into a sleep of centuries. The largest ones must
  // not wrap into the past either.
  struct Case {
    const char* name;
    ns timeout;
    bool entered;
    bool idle;
  } cases[] = {
      {"most negative", ns(kMin), false, true},
      {"most negative, entered", ns(kMin), true, true},
      {"most negative + 1", ns(kMin + 1), false, true},
      {"minus 292 years", std::chrono::duration_cast<ns>(std::chrono::hours(-24 * 365 * 292)), false, true},
      {"minus 5s", ns(-5s), false, true},
      {"minus 1ns", ns(-1), false, true},
      {"zero", ns(0), false, true},
      {"zero, entered", ns(0), true, true},
      {"1ns", ns(1), false, true},
      {"one hour", ns(1h), false, false},
      {"largest", ns(kMax), false, false},
      {"largest, entered", ns(kMax), true, false},
      {"largest - 1", ns(kMax - 1), false, false},
  };
  for (const auto& c : cases) {
    auto i = CreateIdler(c.timeout);
    if (c.entered) i->Enter();
    if (c.idle) {
      EXPECT_TRUE(ClosedWithin(i->Chan(), 10s)) << c.name;
    } else {
      EXPECT_FALSE(ClosedWithin(i->Chan(), 200ms)) << c.name;
      // Leaving held work must not bring the deadline into the past.
      if (c.entered) i->Exit();
      EXPECT_FALSE(ClosedWithin(i->Chan(), 100ms)) << c.name;
    }
  }
}

TEST(Idler, EnterHoldsItOffAndTheTimeoutRunsFromExit) {
  auto i = CreateIdler(200ms);
  i->Enter();
  i->Enter();
  EXPECT_FALSE(ClosedWithin(i->Chan(), 500ms));
  i->Exit();
  EXPECT_FALSE(ClosedWithin(i->Chan(), 400ms)) << "still held by the outer Enter";
  const auto exited = Clock::now();
  i->Exit();
  ASSERT_TRUE(ClosedWithin(i->Chan(), 10s));
  EXPECT_GE(Clock::now() - exited, 200ms);
}

TEST(Idler, WaitReturnsOnceIdleAndLaterTicksChangeNothing) {
  auto i = CreateIdler(50ms);
  i->Wait();
  i->Tick();
  EXPECT_TRUE(ClosedWithin(i->Chan(), 10ms));
}

class Recorder : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter&, http::Request&) override { ++calls; }
  int calls = 0;
};

class NullWriter : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  Result<size_t> Write(std::string_view d) override { return {d.size(), {}}; }
  void Flush() override {}
  http::Header h;
};

TEST(Idler, WrappedHandlerServesAndEachRequestCounts) {
  auto i = CreateIdler(1s);
  auto rec = std::make_shared<Recorder>();
  auto h = WrapIdlerHandler(i, rec);
  NullWriter w;
  http::Request r;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    h->ServeHTTP(w, r);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(ClosedWithin(i->Chan(), 1ms));
  EXPECT_GT(rec->calls, 0);
  EXPECT_TRUE(ClosedWithin(i->Chan(), 10s));
}

// A request in progress holds the idle shutdown off however long it runs,
// and the timeout runs from its end, also when its handler throws.
TEST(Idler, WrappedHandlerHoldsItOffWhileARequestRuns) {
  for (bool throws : {false, true}) {
    auto i = CreateIdler(200ms);
    std::atomic<bool> release{false};
    // Taken as the inner handler ends: the wrapper's exit, from which the
    // timeout counts, comes after it (a throw takes its time to unwind).
    Clock::time_point returned;
    auto h = WrapIdlerHandler(i, http::MakeHandler([&](http::ResponseWriter&, http::Request&) {
                                while (!release.load()) std::this_thread::sleep_for(5ms);
                                returned = Clock::now();
                                if (throws) throw std::runtime_error("handler failed");
                              }));
    std::thread request([&] {
      NullWriter w;
      http::Request r;
      try {
        h->ServeHTTP(w, r);
      } catch (const std::runtime_error&) {
      }
    });
    EXPECT_FALSE(ClosedWithin(i->Chan(), 1s)) << "idle under a request in progress; throws=" << throws;
    release = true;
    request.join();
    ASSERT_TRUE(ClosedWithin(i->Chan(), 10s)) << throws;
    EXPECT_GE(Clock::now() - returned, 200ms) << throws;
  }
}

}  // namespace
}  // namespace velport::idle
