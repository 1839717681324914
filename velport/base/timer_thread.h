// TimerThread: runs functions at points in time, on one thread of its own
// for the whole process, started at the first use. For what has no event
// loop to keep its time: a context's Done channel closing at its deadline.
//
// Threads: At and Cancel from any thread. The functions run on the timer
// thread, one at a time, outside its lock; they must be short and must not
// block (they may call At and Cancel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velport {

class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  // The process's one timer thread.
  static TimerThread& Get();

  // Runs `fn` once `at` has passed (at once for a time already past),
  // unless cancelled first.
  Id At(Clock::time_point at, std::function<void()> fn);
  // Drops a function that has not started; one that runs already runs on.
  void Cancel(Id id);

 private:
  TimerThread() = default;
  struct State;
  static State& S();
};

}  // namespace velport
