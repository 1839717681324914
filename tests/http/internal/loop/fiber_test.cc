#include "velport/http/internal/loop/fiber.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velport/http/internal/loop/fiber_stack.h"

namespace velport::http::internal {
namespace {

// Counts destructor runs, to see what unwinding reached.
struct Guard {
  int* count;
  ~Guard() { ++*count; }
};

TEST(FiberTest, RunsToCompletion) {
  FiberStackPool pool;
  int ran = 0;
  Fiber fiber(pool, [&](Fiber&) { ran = 1; });
  EXPECT_EQ(ran, 0) << "the body starts at the first Resume";
  EXPECT_FALSE(fiber.Resume());
  EXPECT_TRUE(fiber.done());
  EXPECT_EQ(ran, 1);
}

TEST(FiberTest, SuspendsAndResumesManyTimesKeepingItsLocals) {
  FiberStackPool pool;
  constexpr int kSteps = 10000;
  int seen = -1;
  Fiber fiber(pool, [&](Fiber& self) {
    // Locals on the fiber's stack must survive every switch.
    std::string text = "start";
    for (int i = 0; i < kSteps; ++i) {
      seen = i;
      text += 'x';
      self.Suspend();
    }
    seen = static_cast<int>(text.size());
  });
  for (int i = 0; i < kSteps; ++i) {
    ASSERT_TRUE(fiber.Resume());
    ASSERT_EQ(seen, i);
  }
  EXPECT_FALSE(fiber.Resume());
  EXPECT_EQ(seen, kSteps + 5);
}

// The kernel's id of the calling thread. Not std::this_thread::get_id():
// pthread_self is declared const, so the compiler computes it once per
// function, and inside a fiber that migrates it goes stale (as errno's
// address would).
long ThreadId() { return syscall(SYS_gettid); }

// A parked handler comes back on whichever thread runs its loop then. The
// join between steps is the hand-over the thread rules ask for.
TEST(FiberTest, ResumesOnOtherThreadsAndBack) {
  FiberStackPool pool;
  std::vector<long> ran_on;
  auto fiber = std::make_unique<Fiber>(pool, [&](Fiber& self) {
    int local = 7;
    for (int i = 0; i < 6; ++i) {
      ran_on.push_back(ThreadId());
      local *= 3;
      self.Suspend();
    }
    EXPECT_EQ(local, 7 * 729);
  });
  std::vector<long> resumed_on;
  auto step = [&] {
    resumed_on.push_back(ThreadId());
    EXPECT_TRUE(fiber->Resume());
  };
  step();                           // here
  std::thread(step).join();         // another thread
  step();                           // back here
  std::thread(step).join();         // a third
  std::thread([&] { step(); step(); }).join();
  EXPECT_EQ(ran_on, resumed_on);
  // It ends, and is destroyed, on yet another thread.
  std::thread([&] {
    EXPECT_FALSE(fiber->Resume());
    fiber.reset();
  }).join();
}

// Fibers left parked while others run, each with its own stack and
// locals; the pool keeps no more than its bound once they are gone.
TEST(FiberTest, ThousandsAliveAtOnce) {
  FiberStackPool::Options options;
  options.stack_size = 32 * 1024;
  options.max_pooled = 64;
  FiberStackPool pool(options);
  constexpr int kFibers = 5000;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<long> results(kFibers, 0);
  for (int i = 0; i < kFibers; ++i) {
    fibers.push_back(std::make_unique<Fiber>(pool, [i, &results](Fiber& self) {
      volatile char scratch[2048];  // a page or so touched on each stack
      std::memset(const_cast<char*>(scratch), i & 0x7f, sizeof scratch);
      long mine = i * 1000L;
      self.Suspend();
      results[i] = mine + scratch[sizeof scratch - 1];
    }));
    ASSERT_TRUE(fibers.back()->Resume());
  }
  EXPECT_EQ(pool.mapped(), static_cast<std::size_t>(kFibers));
  for (int i = kFibers - 1; i >= 0; --i) ASSERT_FALSE(fibers[i]->Resume());
  for (int i = 0; i < kFibers; ++i) ASSERT_EQ(results[i], i * 1000L + (i & 0x7f)) << i;
  fibers.clear();
  EXPECT_EQ(pool.pooled(), 64u);
  EXPECT_EQ(pool.mapped(), 64u) << "stacks past the pool's bound are unmapped";
}

// A stack comes back from a fiber that ended every way a fiber can end,
// deep in frames with red zones; the next fiber on it uses it fully (the
// address sanitizer build would report leftover poison here).
TEST(FiberTest, ReusedStackIsCleanToUse) {
  struct Case {
    const char* name;
    bool throws;
    bool destroy_suspended;
  };
  const Case cases[] = {
      {"returned", false, false},
      {"threw", true, false},
      {"destroyed while suspended", false, true},
  };
  FiberStackPool::Options options;
  options.stack_size = 64 * 1024;
  options.max_warm = 1;
  FiberStackPool pool(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::function<int(Fiber&, int)> dig = [&](Fiber& self, int depth) -> int {
        volatile char frame[512];
        frame[0] = static_cast<char>(depth);
        if (depth == 40) {
          if (c.throws) throw std::runtime_error("deep");
          self.Suspend();
          return frame[0];
        }
        return dig(self, depth + 1) + frame[0];
      };
      Fiber first(pool, [&](Fiber& self) { dig(self, 0); });
      if (c.throws) {
        EXPECT_THROW(first.Resume(), std::runtime_error);
      } else {
        EXPECT_TRUE(first.Resume());
        if (!c.destroy_suspended) {
          EXPECT_FALSE(first.Resume());
        }
      }
    }
    ASSERT_EQ(pool.mapped(), 1u);
    bool ok = false;
    Fiber second(pool, [&](Fiber&) {
      char big[48 * 1024];
      std::memset(big, 0x5a, sizeof big);
      ok = big[0] == 0x5a && big[sizeof big - 1] == 0x5a;
    });
    EXPECT_FALSE(second.Resume());
    EXPECT_TRUE(ok);
    EXPECT_EQ(pool.mapped(), 1u) << "the second fiber reused the first one's stack";
  }
}

// Past the warm few, a released stack gives its pages back: whoever gets
// it next finds zeros, not the last fiber's data.
TEST(FiberStackPoolTest, ColdStacksAreZeroedWarmOnesReused) {
  FiberStackPool::Options options;
  options.stack_size = 16 * 1024;
  options.max_warm = 1;
  options.max_pooled = 4;
  FiberStackPool pool(options);
  FiberStack a = pool.Acquire();
  FiberStack b = pool.Acquire();
  EXPECT_EQ(a.size, 16u * 1024);
  std::memset(a.bottom, 0xab, a.size);
  std::memset(b.bottom, 0xcd, b.size);
  pool.Release(a);  // kept warm
  pool.Release(b);  // the warm slot is taken: its pages go
  EXPECT_EQ(pool.pooled(), 2u);
  FiberStack again_a = pool.Acquire();  // warm ones first
  FiberStack again_b = pool.Acquire();
  EXPECT_EQ(again_a.bottom, a.bottom);
  EXPECT_EQ(again_b.bottom, b.bottom);
  const auto* bytes = static_cast<const unsigned char*>(again_b.bottom);
  for (std::size_t i = 0; i < again_b.size; i += 512) ASSERT_EQ(bytes[i], 0) << i;
  pool.Release(again_a);
  pool.Release(again_b);
  EXPECT_EQ(pool.mapped(), 2u);
}

TEST(FiberTest, ExceptionReachesTheResumer) {
  FiberStackPool pool;
  int destroyed = 0;
  Fiber fiber(pool, [&](Fiber& self) {
    Guard guard{&destroyed};
    self.Suspend();
    throw std::runtime_error("from the fiber");
  });
  EXPECT_TRUE(fiber.Resume());
  try {
    fiber.Resume();
    ADD_FAILURE() << "Resume did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the fiber");
  }
  EXPECT_TRUE(fiber.done());
  EXPECT_EQ(destroyed, 1) << "the fiber's stack was unwound";
}

TEST(FiberTest, DestroyingUnwindsWhatIsSuspended) {
  struct Case {
    const char* name;
    int resumes_before_destroy;
    int want_destroyed;  // Guards whose destructors ran
    bool want_after_suspend;
  };
  const Case cases[] = {
      {"never started: the body does not run", 0, 0, false},
      {"suspended: its frames unwind", 1, 2, false},
      {"suspended twice deep: still unwinds", 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FiberStackPool pool;
    int destroyed = 0;
    bool after_suspend = false;
    bool std_catch_saw_it = false;
    {
      Fiber fiber(pool, [&](Fiber& self) {
        Guard outer{&destroyed};
        try {
          Guard inner{&destroyed};
          self.Suspend();
          self.Suspend();
          after_suspend = true;
        } catch (const std::exception&) {
          std_catch_saw_it = true;  // Unwind is not one of these
        }
        after_suspend = true;
      });
      for (int i = 0; i < c.resumes_before_destroy; ++i) ASSERT_TRUE(fiber.Resume());
    }
    EXPECT_EQ(destroyed, c.want_destroyed);
    EXPECT_EQ(after_suspend, c.want_after_suspend);
    EXPECT_FALSE(std_catch_saw_it);
    EXPECT_EQ(pool.pooled(), 1u) << "the stack went back to the pool";
  }
}

// A body that swallows the unwind cannot park again: its next Suspend
// throws once more instead of switching, so the destructor still returns.
TEST(FiberTest, SuspendWhileUnwindingThrowsAgain) {
  FiberStackPool pool;
  int unwinds = 0;
  {
    Fiber fiber(pool, [&](Fiber& self) {
      for (int i = 0; i < 3; ++i) {
        try {
          self.Suspend();
        } catch (const Fiber::Unwind&) {
          ++unwinds;
        }
      }
    });
    ASSERT_TRUE(fiber.Resume());
  }
  EXPECT_EQ(unwinds, 3);
}

// A fiber may drive another from its body: each goes back to its own
// resumer.
TEST(FiberTest, NestedFibers) {
  FiberStackPool pool;
  std::string trace;
  Fiber outer(pool, [&](Fiber& self) {
    Fiber inner(pool, [&](Fiber& me) {
      trace += "i1 ";
      me.Suspend();
      trace += "i2 ";
    });
    trace += "o1 ";
    EXPECT_TRUE(inner.Resume());
    self.Suspend();
    trace += "o2 ";
    EXPECT_FALSE(inner.Resume());
  });
  EXPECT_TRUE(outer.Resume());
  trace += "main ";
  EXPECT_FALSE(outer.Resume());
  EXPECT_EQ(trace, "o1 i1 main o2 i2 ");
}

// Deep enough to pass any stack these tests use; the frame's buffer is
// volatile and used after the call, so neither can be optimised away.
int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= 1000000) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void* guard_low = nullptr;
void* guard_high = nullptr;

void OnSegv(int, siginfo_t* info, void*) {
  const bool in_guard = info->si_addr >= guard_low && info->si_addr < guard_high;
  _exit(in_guard ? 3 : 4);
}

// Running off the end of a stack faults on its guard, not in whatever
// memory lies below. The child reports where the fault was: 3 for the
// guard, 4 for anywhere else.
TEST(FiberDeathTest, StackOverflowFaultsOnTheGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FiberStackPool::Options options;
        options.stack_size = 64 * 1024;
        FiberStackPool pool(options);
        FiberStack probe = pool.Acquire();  // the stack the fiber gets next
        guard_high = probe.bottom;
        guard_low = static_cast<char*>(probe.bottom) - pool.guard_size();
        pool.Release(probe);
        // The handler needs a stack of its own: the faulting one is full.
        static char alt[64 * 1024];
        stack_t ss{};
        ss.ss_sp = alt;
        ss.ss_size = sizeof alt;
        sigaltstack(&ss, nullptr);
        struct sigaction sa {};
        sa.sa_sigaction = OnSegv;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGSEGV, &sa, nullptr);
        Fiber fiber(pool, [](Fiber&) { Recurse(0); });
        fiber.Resume();
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace velport::http::internal
