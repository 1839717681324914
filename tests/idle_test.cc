// The idle tracker: its channel closes once more than the timeout has
// passed since the latest tick, and never before.
#include <gtest/gtest.h>

#include <thread>

#include "velport/idle/idle.h"

namespace velport::idle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts only a close as success: when the bound runs out, or a value arrives instead, the status
// differs and the result is false.
bool ClosedWithin(Chan<Empty> c, std::chrono::milliseconds bound) {
  Empty e;
  return c.RecvFor(bound, &e) == Chan<Empty>::RecvStatus::Closed;
}

TEST(Idler, GoesIdleAfterTheTimeoutAndNotBefore) {
  // Read before the tracker exists, so the measured span covers the tracker's whole timeout. A
  // clock read after CreateIdler could come out under 200 ms on a correct run.
  const auto start = Clock::now();
  auto i = CreateIdler(200ms);
  ASSERT_TRUE(ClosedWithin(i->Chan(), 10s));
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(Idler, TicksKeepItAwake) {
  // Generous against a loaded machine: a late tick must not fire it.
  auto i = CreateIdler(1s);
  // The loop lasts 2.5 times the 1 s timeout, so only the ticks can explain a channel that is
  // still open in its later rounds.
  const auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    i->Tick();
    EXPECT_FALSE(ClosedWithin(i->Chan(), 20ms));
  }
  // Taken before the last tick for the same reason as a start time: a delay between the two lines
  // can only lengthen the measured span.
  const auto lastTick = Clock::now();
  i->Tick();
  ASSERT_TRUE(ClosedWithin(i->Chan(), 10s));
  EXPECT_GE(Clock::now() - lastTick, 1s);
}

TEST(Idler, ZeroAndNegativeTimeoutsGoIdleAtOnce) {
  for (std::chrono::nanoseconds t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    auto i = CreateIdler(t);
    EXPECT_TRUE(ClosedWithin(i->Chan(), 10s)) << t.count();
  }
}

TEST(Idler, EnterHoldsItOffAndTheTimeoutRunsFromExit) {
  auto i = CreateIdler(200ms);
  i->Enter();
  i->Enter();
  EXPECT_FALSE(ClosedWithin(i->Chan(), 500ms));
  i->Exit();
  // Two Enter calls need two Exit calls. After the first Exit, 400 ms is twice the timeout, so a
  // tracker that ignored the count would have closed by now.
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

TEST(Idler, WrappedHandlerTicksThenServes) {
  auto i = CreateIdler(1s);
  auto rec = std::make_shared<Recorder>();
  auto h = WrapIdlerHandler(i, rec);
  NullWriter w;
  http::Request r;
  // Serving for 1.5 s outlasts the 1 s timeout, so the channel stays open only if the wrapper
  // ticks on requests.
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    h->ServeHTTP(w, r);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(ClosedWithin(i->Chan(), 1ms));
  EXPECT_GT(rec->calls, 0);
  EXPECT_TRUE(ClosedWithin(i->Chan(), 10s));
}

}  // namespace
}  // namespace velport::idle
