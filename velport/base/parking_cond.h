// ParkingCond: a condition variable whose waits park where the code can
// park (velport/base/park.h) and block a thread elsewhere. Used with the
// waiters' own mutex, as std::condition_variable is.
//
// Threads: Wait and NotifyAll are called with the mutex held (NotifyAll
// must be, so that a wait that has registered but not yet parked is
// found). A parked waiter is resumed later by its parker, not inside
// NotifyAll, so notifying is cheap and never runs the waiter's code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "velport/base/park.h"

namespace velport {

class ParkingCond {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits until `ready()` holds, or `deadline` passes (time_point::max():
  // none); returns ready(). `lk` is held again on return, and also when
  // the wait ends in an exception (a parked stack torn down).
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, Pred ready) {
    while (!ready())
      if (!WaitOnce(lk, deadline)) return ready();
    return true;
  }
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lk, Pred ready) {
    (void)WaitUntil(lk, Clock::time_point::max(), std::move(ready));
  }

  void NotifyAll() {
    cv_.notify_all();
    if (!parked_.empty()) WakeParked();
  }

 private:
  // One wait, parked or blocked, until a notification (true; maybe a
  // spurious one) or the deadline (false). Out of line: the waits' callers
  // inline only the loop.
  bool WaitOnce(std::unique_lock<std::mutex>& lk, Clock::time_point deadline);
  void WakeParked();

  std::condition_variable cv_;
  std::vector<WakeToken> parked_;
};

}  // namespace velport
