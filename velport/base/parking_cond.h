// ParkingCond: a condition variable whose waits park where the code can
// park (velport/base/park.h) and block a thread elsewhere. Used with the
// waiters' own mutex, as std::condition_variable is.
//
// Threads: Wait and NotifyAll are called with the mutex held (NotifyAll
// must be, so that a wait that has registered but not yet parked is
// found). A parked waiter is resumed later by its parker, not inside
// NotifyAll, so notifying is cheap and never runs the waiter's code.
#pragma once

#include <algorithm>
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
    while (!ready()) {
      Parker* p = CurrentParker();
      if (!p) {
        if (deadline == Clock::time_point::max()) {
          cv_.wait(lk);
        } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
          return ready();
        }
        continue;
      }
      const WakeToken token = p->Prepare();
      parked_.push_back(token);
      lk.unlock();
      bool woken;
      try {
        woken = p->Park(deadline);
      } catch (...) {
        // The parked stack is being torn down: the caller's own clean-up
        // runs with the lock held, as after any wait.
        lk.lock();
        std::erase(parked_, token);
        throw;
      }
      lk.lock();
      if (!woken) {
        std::erase(parked_, token);
        return ready();
      }
    }
    return true;
  }
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lk, Pred ready) {
    (void)WaitUntil(lk, Clock::time_point::max(), std::move(ready));
  }

  void NotifyAll() {
    cv_.notify_all();
    if (parked_.empty()) return;
    for (const WakeToken& t : parked_) t.Wake();
    parked_.clear();
  }

 private:
  std::condition_variable cv_;
  std::vector<WakeToken> parked_;
};

}  // namespace velport
