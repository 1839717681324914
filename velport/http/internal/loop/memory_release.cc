#include "velport/http/internal/loop/memory_release.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "velport/http/internal/loop/event_loop.h"

namespace velport::http::internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDelay{1};
// A trim due this long ago and not done: its loop went away with its timer.
constexpr std::chrono::seconds kLost{10};

// When the trim asked for runs (steady clock ticks); zero: none asked for.
std::atomic<int64_t> due{0};

void Trim() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
  due.store(0, std::memory_order_release);
}

}  // namespace

void ReleaseFreedMemorySoon(EventLoop& loop) {
#if defined(__GLIBC__)
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t pending = due.load(std::memory_order_acquire);
  if (pending != 0 && now < pending + Clock::duration(kLost).count()) return;  // one is coming
  if (!due.compare_exchange_strong(pending, now + Clock::duration(kDelay).count(), std::memory_order_acq_rel))
    return;  // another loop asked just now
  loop.After(kDelay, [&loop] {
    // Off the loop: the trim takes each arena's lock in turn. At the cap
    // on blocked handlers it waits its turn; a server that stops takes
    // none, and the next request asks again.
    if (!loop.RunBlocking(Trim)) due.store(0, std::memory_order_release);
  });
#else
  (void)loop;
#endif
}

}  // namespace velport::http::internal
