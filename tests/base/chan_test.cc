#include "velport/base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velport {
namespace {

using namespace std::chrono_literals;
using IntStatus = Chan<int>::RecvStatus;

// Bound for waits on something that must happen; only a broken channel hits it.
constexpr auto kLong = 10s;

TEST(Chan, SendCompletesOnlyOnceAReceiverHasTakenTheValue) {
  Chan<int> ch;
  std::atomic<bool> receiving{false};
  std::atomic<bool> sawReceiver{false};
  std::thread sender([&] {
    bool ok = ch.Send(42);
    sawReceiver = ok && receiving.load();
  });
  // Gives a send that wrongly completes without a receiver the time to do so;
  // a correct channel passes whatever the timing.
  std::this_thread::sleep_for(20ms);
  receiving = true;
  std::optional<int> v = ch.Recv();
  sender.join();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(sawReceiver);
}

TEST(Chan, CopiesShareOneChannel) {
  Chan<int> a;
  Chan<int> b = a;
  std::thread sender([b]() mutable { EXPECT_TRUE(b.Send(7)); });
  EXPECT_EQ(a.Recv(), 7);
  sender.join();
  b.Close();
  EXPECT_TRUE(a.Closed());
}

TEST(Chan, ClosedChannel) {
  Chan<int> ch;
  EXPECT_FALSE(ch.Closed());
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(1));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int out = -1;
  EXPECT_EQ(ch.RecvFor(kLong, &out), IntStatus::Closed);
  EXPECT_EQ(ch.RecvFor(0s, &out), IntStatus::Closed);
  EXPECT_EQ(out, -1);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> recvSide;
  Chan<int> sendSide;
  constexpr int kEach = 3;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kEach; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(recvSide.Recv(), std::nullopt);
      ++woke;
    });
    ts.emplace_back([&] {
      int out = 0;
      EXPECT_EQ(recvSide.RecvFor(1h, &out), IntStatus::Closed);
      ++woke;
    });
    ts.emplace_back([&, i] {
      EXPECT_FALSE(sendSide.Send(i));
      ++woke;
    });
  }
  // Lets the threads block first, so that the close has sleepers to wake.
  std::this_thread::sleep_for(20ms);
  recvSide.Close();
  sendSide.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3 * kEach);
}

TEST(Chan, RecvFor) {
  Chan<int> ch;
  int out = -1;
  EXPECT_EQ(ch.RecvFor(20ms, &out), IntStatus::Timeout);
  EXPECT_EQ(ch.RecvFor(0s, &out), IntStatus::Timeout);
  EXPECT_EQ(ch.RecvFor(-1s, &out), IntStatus::Timeout);
  EXPECT_EQ(out, -1);

  // A receiver that timed out must not swallow a later value.
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = ch.Send(5); });
  EXPECT_EQ(ch.RecvFor(kLong, &out), IntStatus::Value);
  EXPECT_EQ(out, 5);
  sender.join();
  EXPECT_TRUE(sent);

  // A timeout too large to add to the clock means no limit.
  std::thread sender2([&] { EXPECT_TRUE(ch.Send(6)); });
  EXPECT_EQ(ch.RecvFor(std::chrono::steady_clock::duration::max(), &out), IntStatus::Value);
  EXPECT_EQ(out, 6);
  sender2.join();
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch;
  std::thread sender([&] { EXPECT_TRUE(ch.Send(std::make_unique<int>(3))); });
  std::optional<std::unique_ptr<int>> v = ch.Recv();
  sender.join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

// Senders and receivers of every kind on two shared channels: each value sent
// must arrive exactly once, and every send must succeed.
TEST(Chan, ManySendersManyReceiversDeliverEachValueOnce) {
  constexpr int kSendersPerChan = 3;
  constexpr int kPerSender = 300;
  Chan<int> a;
  Chan<int> b;
  std::mutex mu;
  std::vector<int> got;
  auto record = [&](int v) {
    std::lock_guard lk(mu);
    got.push_back(v);
  };
  auto drain = [&](Chan<int> ch) {
    while (std::optional<int> v = ch.Recv()) record(*v);
  };

  std::vector<std::thread> receivers;
  receivers.emplace_back([&] { drain(a); });
  receivers.emplace_back([&] { drain(a); });
  receivers.emplace_back([&] {
    int v = 0;
    for (;;) {
      IntStatus st = b.RecvFor(1ms, &v);  // short: also exercises timed-out waiters
      if (st == IntStatus::Closed) break;
      if (st == IntStatus::Value) record(v);
    }
  });
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      RecvCase<int> ca{a};
      RecvCase<int> cb{b};
      for (;;) {
        size_t idx = Select(ca, cb);
        RecvCase<int>& c = idx == 0 ? ca : cb;
        if (c.closed) {
          drain(idx == 0 ? b : a);
          return;
        }
        record(*c.value);
      }
    });
  }

  std::atomic<int> failedSends{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2 * kSendersPerChan; ++s) {
    senders.emplace_back([&, s] {
      Chan<int> ch = s % 2 == 0 ? a : b;
      for (int i = 0; i < kPerSender; ++i)
        if (!ch.Send(s * kPerSender + i)) ++failedSends;
    });
  }
  for (auto& t : senders) t.join();
  a.Close();
  b.Close();
  for (auto& t : receivers) t.join();

  EXPECT_EQ(failedSends, 0);
  std::sort(got.begin(), got.end());
  std::vector<int> want(2 * kSendersPerChan * kPerSender);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
  EXPECT_EQ(got, want);
}

// The watcher's shape: wait for a close-only signal channel and a result channel.
struct SelectCase {
  const char* name;
  bool closeFirst;  // otherwise the value comes first
};

class SelectOrder : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectOrder, TakesWhicheverCaseBecomesReady) {
  Chan<Empty> idle;
  Chan<int> served;
  RecvCase<Empty> ci{idle};
  RecvCase<int> cs{served};
  std::atomic<bool> sent{false};
  std::thread actor([&] {
    if (GetParam().closeFirst)
      idle.Close();
    else
      sent = served.Send(9);
  });
  size_t idx = Select(ci, cs);
  actor.join();
  if (GetParam().closeFirst) {
    EXPECT_EQ(idx, 0u);
    EXPECT_TRUE(ci.closed);
    EXPECT_FALSE(ci.value);
    EXPECT_FALSE(cs.closed);
    EXPECT_FALSE(cs.value);
  } else {
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(cs.value, 9);
    EXPECT_FALSE(cs.closed);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(ci.closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Chan, SelectOrder,
                         ::testing::Values(SelectCase{"CloseFirst", true}, SelectCase{"ValueFirst", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Chan, SelectOverThreeElementTypes) {
  Chan<Empty> stop;
  Chan<int> numbers;
  Chan<std::string> names;
  RecvCase<Empty> cStop{stop};
  RecvCase<int> cNum{numbers};
  RecvCase<std::string> cName{names};

  std::thread nameSender([&] { EXPECT_TRUE(names.Send("velport")); });
  EXPECT_EQ(Select(cStop, cNum, cName), 2u);
  nameSender.join();
  EXPECT_EQ(cName.value, "velport");
  EXPECT_FALSE(cNum.value);
  EXPECT_FALSE(cStop.closed);

  std::thread numSender([&] { EXPECT_TRUE(numbers.Send(8)); });
  EXPECT_EQ(Select(cStop, cNum, cName), 1u);
  numSender.join();
  EXPECT_EQ(cNum.value, 8);
  EXPECT_FALSE(cName.value);

  stop.Close();
  EXPECT_EQ(Select(cStop, cNum, cName), 0u);
  EXPECT_TRUE(cStop.closed);
}

TEST(Chan, SelectOnReadyCasesTakesOneAndLeavesTheOtherSenderWaiting) {
  Chan<Empty> idle;
  Chan<int> served;
  idle.Close();
  std::atomic<bool> sendDone{false};
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    sent = served.Send(11);
    sendDone = true;
  });
  // Both cases are ready now or soon; a select must take one and only one.
  RecvCase<Empty> ci{idle};
  RecvCase<int> cs{served};
  size_t idx = Select(ci, cs);
  if (idx == 0) {
    EXPECT_TRUE(ci.closed);
    EXPECT_FALSE(cs.value);
    EXPECT_FALSE(sendDone);  // its value was not consumed
    int out = 0;
    EXPECT_EQ(served.RecvFor(kLong, &out), IntStatus::Value);
    EXPECT_EQ(out, 11);
  } else {
    EXPECT_EQ(cs.value, 11);
  }
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, ResultSentAfterTheWatcherLeftIsDroppedOnClose) {
  Chan<Empty> idle;
  Chan<int> served;
  idle.Close();
  RecvCase<Empty> ci{idle};
  RecvCase<int> cs{served};
  ASSERT_EQ(Select(ci, cs), 0u);
  std::atomic<bool> sent{true};
  std::thread sender([&] { sent = served.Send(1); });
  served.Close();
  sender.join();
  EXPECT_FALSE(sent);
}

TEST(Chan, SelectFor) {
  Chan<Empty> idle;
  Chan<int> served;
  RecvCase<Empty> ci{idle};
  RecvCase<int> cs{served};
  cs.value = 99;  // stale contents from an earlier select are cleared
  ci.closed = true;
  EXPECT_EQ(SelectFor(20ms, ci, cs), std::nullopt);
  EXPECT_FALSE(cs.value);
  EXPECT_FALSE(ci.closed);
  EXPECT_EQ(SelectFor(0s, ci, cs), std::nullopt);

  // Values sent after the timeout go to the next receiver.
  std::thread sender([&] { EXPECT_TRUE(served.Send(4)); });
  EXPECT_EQ(SelectFor(kLong, ci, cs), 1u);
  EXPECT_EQ(cs.value, 4);
  sender.join();

  idle.Close();
  EXPECT_EQ(SelectFor(0s, ci, cs), 0u);
  EXPECT_TRUE(ci.closed);
}

// Races a send, a close of the signal channel and sometimes a close of the
// value channel against one select. Whatever wins, a value is never lost nor
// taken twice: the send succeeds exactly when the value was received.
TEST(Chan, SelectCloseAndSendRaces) {
  constexpr int kIterations = 1000;
  for (int i = 0; i < kIterations; ++i) {
    Chan<Empty> idle;
    Chan<int> served;
    bool closeServed = i % 3 == 0;
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = served.Send(i); });
    std::thread closer([&] {
      idle.Close();
      if (closeServed) served.Close();
    });

    RecvCase<Empty> ci{idle};
    RecvCase<int> cs{served};
    std::optional<int> got;
    size_t idx = i % 2 == 0 ? Select(ci, cs) : *SelectFor(kLong, ci, cs);
    if (idx == 1) {
      got = cs.value;
      EXPECT_EQ(cs.closed, !got.has_value());
    } else {
      ASSERT_TRUE(ci.closed);
      ASSERT_FALSE(cs.value);
      int out = 0;
      IntStatus st = served.RecvFor(kLong, &out);
      ASSERT_NE(st, IntStatus::Timeout) << "iteration " << i;
      if (st == IntStatus::Value) got = out;
    }
    sender.join();
    closer.join();
    ASSERT_EQ(sent.load(), got.has_value()) << "iteration " << i;
    if (got) {
      ASSERT_EQ(*got, i);
    }
    if (!closeServed) {
      ASSERT_TRUE(sent) << "iteration " << i;
    }
  }
}

// The receiving side alone can wait, take and select, but neither send nor
// close, and there is no way back from it to the sending side.
template <class C>
concept CanSend = requires(C c) { c.Send(1); };
template <class C>
concept CanClose = requires(C c) { c.Close(); };
static_assert(CanSend<Chan<int>> && CanClose<Chan<int>>);
static_assert(!CanSend<RecvChan<int>> && !CanClose<RecvChan<int>>);
static_assert(!std::is_constructible_v<Chan<int>, RecvChan<int>>);
static_assert(!std::is_convertible_v<RecvChan<int>, Chan<int>>);

TEST(Chan, RecvOnlyViewReceivesWhatTheChannelCarries) {
  Chan<int> c;
  RecvChan<int> r = c.RecvOnly();
  RecvChan<int> copy = r;
  std::thread sender([&] {
    EXPECT_TRUE(c.Send(1));
    EXPECT_TRUE(c.Send(2));
    EXPECT_TRUE(c.Send(3));
    c.Close();
  });
  EXPECT_EQ(r.Recv(), 1);
  int out = 0;
  EXPECT_EQ(copy.RecvFor(kLong, &out), RecvChan<int>::RecvStatus::Value);
  EXPECT_EQ(out, 2);
  RecvCase<int> viaView{r};
  RecvCase<Empty> never{Chan<Empty>()};
  EXPECT_EQ(Select(never, viaView), 1u);
  EXPECT_EQ(viaView.value, 3);
  sender.join();
  EXPECT_TRUE(r.Closed());
  EXPECT_EQ(r.Recv(), std::nullopt);
  EXPECT_EQ(copy.RecvFor(0s, &out), RecvChan<int>::RecvStatus::Closed);
}

}  // namespace
}  // namespace velport
