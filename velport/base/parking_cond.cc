#include "velport/base/parking_cond.h"

#include <algorithm>

namespace velport {

bool ParkingCond::WaitOnce(std::unique_lock<std::mutex>& lk, Clock::time_point deadline) {
  Parker* p = CurrentParker();
  if (!p) {
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lk);
      return true;
    }
    return cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
  }
  const WakeToken token = p->Prepare();
  parked_.push_back(token);
  lk.unlock();
  bool woken;
  try {
    woken = p->Park(deadline);
  } catch (...) {
    // The parked stack is being torn down: the caller's own clean-up runs
    // with the lock held, as after any wait.
    lk.lock();
    std::erase(parked_, token);
    throw;
  }
  lk.lock();
  if (!woken) std::erase(parked_, token);
  return woken;
}

void ParkingCond::WakeParked() {
  for (const WakeToken& t : parked_) t.Wake();
  parked_.clear();
}

}  // namespace velport
