/*
 * Checks how a context comes to an end and how that end spreads: through its cancel function, a
 * deadline of its own, or its parent. The tests derive contexts from Context::Background(), keep
 * the cancel function returned beside each one, and read the outcome through Err, Deadline,
 * StopToken, Done and Wait. Blocking calls run on a second thread, through WaitInBackground or
 * std::async, so that the test thread can end the context and then collect the result. A rule that
 * several tests come back to is that the first cause of the end stays in Err.
 */
#include "velport/base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velport {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Bound for waits on something that must happen; only a broken context hits it.
constexpr auto kLong = 10s;

// Runs ctx.Wait with a predicate that stays false on a thread of its own,
// so a test can tell whether (and with what result) the wait ended.
std::future<bool> WaitInBackground(const Context& ctx) {
  // The lambda holds its own copy of ctx, while the mutex and the condition variable are local to
  // the task. Nobody notifies cv, so the end of the context is what has to wake the wait.
  return std::async(std::launch::async, [ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    return ctx.Wait(lk, cv, [] { return false; });
  });
}

TEST(Context, ErrorTexts) {
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  // A token that can never be stopped: a background context has no source that could request it.
  EXPECT_FALSE(bg.StopToken().stop_possible());

  // Its Wait ends only when the predicate holds.
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    // Either order works. If the setter locks first, Wait finds ready already true; otherwise Wait
    // gives up mu while it blocks, which lets the setter in.
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(bg.Wait(lk, cv, [&] { return ready; }));
  lk.unlock();
  setter.join();
}

TEST(Context, CancelEndsTheContextAndItsCopies) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A copy refers to the same state, so cancelling through the original's function must show in
  // both.
  Context copy = ctx;
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  EXPECT_FALSE(ctx.StopToken().stop_requested());

  cancel();
  cancel();  // idempotent
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(copy.Err(), ErrCanceled);
  EXPECT_TRUE(copy.Err().Is(ErrCanceled));
  EXPECT_EQ(ErrorText(ctx.Err()), "context canceled");
  EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(Context, CancellationFlowsFromParentToChildOnly) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  // The grandchild has a timeout of its own, but the cancel of its parent comes long before the
  // hour is up, so it must report ErrCanceled and not the deadline error.
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);

  cancelChild();
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);

  // Derived while the parent is still live, although another child has ended, so that cancelParent
  // has a running context to reach.
  auto [sibling, cancelSibling] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_EQ(sibling.Err(), ErrCanceled);

  // Derived from a context that has already ended: ended from the start.
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_EQ(late.Err(), ErrCanceled);
  EXPECT_TRUE(late.StopToken().stop_requested());
  // These three ended through an ancestor; calling their own cancel functions afterwards is still
  // allowed.
  cancelSibling();
  cancelGrandchild();
  cancelLate();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  // The deadline was set from an earlier clock reading, so it may not lie beyond a fresh reading
  // plus the same 20 ms.
  EXPECT_LE(*ctx.Deadline(), Clock::now() + 20ms);

  EXPECT_FALSE(WaitInBackground(ctx).get());  // returns once the deadline passes
  // Guards against an early wake-up: once the wait has returned, the clock must have reached the
  // deadline.
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ErrorText(ctx.Err()), "context deadline exceeded");

  // Cancelling afterwards does not change why it ended.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, CancelBeforeTheDeadlineStaysCanceled) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() + 30ms);
  cancel();
  // Sleeps until 5 ms past the deadline, which gives it the chance to replace the earlier cancel.
  // It must not.
  std::this_thread::sleep_until(*ctx.Deadline() + 5ms);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, DeadlineInThePast) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  // No waiting first: a deadline that lies in the past has to show in Err as soon as the context
  // is derived.
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  auto [negative, cancelNegative] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(negative.Err(), ErrDeadlineExceeded);
  // Waiting on a context that has already ended returns false instead of blocking.
  EXPECT_FALSE(WaitInBackground(ctx).get());
  cancel();
  cancelNegative();
}

TEST(Context, EarliestDeadlineWins) {
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), 1h);
  auto [later, cancelLater] = Context::WithTimeout(parent, 2h);
  auto [sooner, cancelSooner] = Context::WithTimeout(parent, 1min);
  auto [plain, cancelPlain] = Context::WithCancel(parent);
  // The effective deadline is the earlier of the context's own and its parent's. Two hours under a
  // one-hour parent gives the parent's exact time point, one minute is kept, and a plain cancel
  // context inherits.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  ASSERT_TRUE(sooner.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // A parent's deadline ends its children with the deadline error.
  auto [shortParent, cancelShort] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, cancelChild] = Context::WithCancel(shortParent);
  EXPECT_FALSE(WaitInBackground(child).get());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);

  for (auto* c : {&cancelParent, &cancelLater, &cancelSooner, &cancelPlain, &cancelShort, &cancelChild})
    (*c)();
}

TEST(Context, HugeTimeoutMeansNoDeadline) {
  // Adding the largest duration to a positive clock reading would overflow. The context must then
  // have no deadline at all, not one that wrapped into the past, and ends by cancel alone.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, HugeNegativeTimeoutHasPassedAlready) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

// Once a deadline has passed, a later cancellation, the parent's included,
// must not rewrite why the context ended.
TEST(Context, PassedDeadlineIsNotRewrittenByALaterCancel) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancelParent();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancelChild();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
}

TEST(Context, WaitWakesOnCancel) {
  struct Case {
    const char* name;
    bool withDeadline;
    bool cancelParent;
  };
  for (const Case& c : {Case{"cancel", false, false}, Case{"cancel with a deadline", true, false},
                        Case{"cancel of the parent", false, true}}) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    // The hour is far longer than the test runs, so in the deadline case the cancel still has to
    // be what ends the wait.
    auto [ctx, cancel] = c.withDeadline ? Context::WithTimeout(parent, 1h) : Context::WithCancel(parent);
    std::future<bool> waiting = WaitInBackground(ctx);
    // The wait must still be running: nothing has ended the context.
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    (c.cancelParent ? cancelParent : cancel)();
    ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(ctx.Err(), ErrCanceled);
    // One of these two was already called above; calling both covers every case, since a second
    // call does nothing.
    cancel();
    cancelParent();
  }
}

// Done closes however the context ends, for receivers already waiting and
// for later ones alike, and stays open while it lives.
TEST(Context, DoneClosesWhenTheContextEnds) {
  struct Case {
    const char* name;
    Clock::duration timeout;  // max: none
    bool cancelParent;
    bool cancelFirst;  // ended before Done is asked for
  };
  for (const Case& c : {Case{"cancel", Clock::duration::max(), false, false},
                        Case{"cancel of the parent", Clock::duration::max(), true, false},
                        Case{"deadline", 50ms, false, false}, Case{"ended before", Clock::duration::max(), false, true},
                        Case{"deadline passed before", -1ms, false, false}}) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    // A timeout of duration::max() gives no deadline, so this one call serves the cases with and
    // without one.
    auto [ctx, cancel] = Context::WithTimeout(parent, c.timeout);
    if (c.cancelFirst) cancel();
    // ctx.Done() is evaluated here, before the task starts. The receiver is therefore taken before
    // the cancel below, but after the one above when cancelFirst is set.
    auto waiting = std::async(std::launch::async, [done = ctx.Done()]() mutable { return done.Recv(); });
    // Just the two plain cancel cases can be checked for an open channel; in the others the
    // context has already ended or will end by itself.
    if (c.timeout == Clock::duration::max() && !c.cancelFirst) {
      EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "closed while the context lives";
      (c.cancelParent ? cancelParent : cancel)();
    }
    ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
    // Closing delivers no value, so Recv comes back empty.
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_TRUE(ctx.Done().Closed());
    cancel();
    cancelParent();
  }
  Empty v;
  // The background context never ends, so its channel stays open and the receive has to run out
  // its 20 ms.
  EXPECT_EQ(Context::Background().Done().RecvFor(20ms, &v), RecvChan<Empty>::RecvStatus::Timeout);
}

TEST(Context, WaitReturnsTrueWhenThePredicateHolds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(ctx.Wait(lk, cv, [&] { return ready; }));
  lk.unlock();
  setter.join();
  EXPECT_FALSE(ctx.Err());
  cancel();
}

// Cancels race with derivations and reads from other threads; every child
// must end up ended, whichever ran first.
TEST(Context, ConcurrentCancelAndDerive) {
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    std::vector<std::pair<Context, Context::CancelFunc>> children;
    std::thread canceller([&, cancelParent = cancelParent] { cancelParent(); });
    // The deriver alone touches children until it is joined, so the vector needs no lock.
    std::thread deriver([&, parent = parent] {
      for (int k = 0; k < 4; ++k) children.push_back(Context::WithCancel(parent));
    });
    (void)parent.Err();
    // Both joins must come before the checks. By then the cancel has run and the vector is
    // complete: a child derived before the cancel was ended by it, one derived later was ended
    // from the start.
    canceller.join();
    deriver.join();
    for (auto& [child, cancelChild] : children) {
      ASSERT_EQ(child.Err(), ErrCanceled) << "round " << i;
      cancelChild();
    }
  }
}

}  // namespace
}  // namespace velport
