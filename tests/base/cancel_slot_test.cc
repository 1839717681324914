// CancelSlot: the lazily made, cancellable Context that a request's
// context comes from.
#include "velport/base/cancel_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velport/base/context.h"

namespace velport {
namespace {

// The slot on its own: a Fire before the Context is made is kept; End
// ends what was made and the next use starts live; the parent's end
// reaches the child.
TEST(CancelSlot, FireBeforeOrAfterGetEndAndParent) {
  {
    CancelSlot s;
    s.Fire();
    EXPECT_EQ(s.Get().Err(), ErrCanceled);
    EXPECT_TRUE(s.Get().Done().Closed());
  }
  {
    CancelSlot s;
    Context c = s.Get();
    EXPECT_FALSE(c.Err());
    s.Fire();
    s.Fire();
    EXPECT_EQ(c.Err(), ErrCanceled);
  }
  {
    CancelSlot s;
    Context c = s.Get();
    s.End();
    EXPECT_EQ(c.Err(), ErrCanceled);
    s.Rearm();
    EXPECT_FALSE(s.Get().Err());
    s.End();
    s.Rearm();
    s.End();  // nothing made: nothing to do
  }
  {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    CancelSlot s(&parent);
    Context c = s.Get();
    cancelParent();
    EXPECT_EQ(c.Err(), ErrCanceled);
    s.End();
    s.Rearm();
    EXPECT_EQ(s.Get().Err(), ErrCanceled);  // born of an ended parent
  }
}

// Many threads fire while the owner makes and ends: every made context
// ends, none stays live past its End (the thread sanitizer build checks
// the rest).
TEST(CancelSlot, FiresRaceWithGetAndEnd) {
  CancelSlot s;
  std::atomic<bool> stop{false};
  std::thread firer([&] {
    while (!stop.load()) s.Fire();
  });
  for (int i = 0; i < 2000; ++i) {
    s.Rearm();
    Context c = s.Get();
    s.End();
    ASSERT_EQ(c.Err(), ErrCanceled);
  }
  stop = true;
  firer.join();
}

}  // namespace
}  // namespace velport
