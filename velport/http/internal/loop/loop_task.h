// LoopTask: code of one event loop running on a fiber of its own, so that
// a library wait inside it parks the stack instead of blocking the thread:
// the loop itself (its runner's stack, with the handlers it runs inline),
// or a handler started off the loop. The loop (`home`) resumes a parked
// task once its wait is woken or its deadline passes.
//
// A handler inline on the runner that parks takes the loop's stack with
// it: the stack gives up the loop (EventLoop::YieldFromHandler), Step
// says so, and its thread goes on with the loop on a new task. From there
// on the handler is left behind exactly as when the watchdog hands a loop
// over, and when it is resumed it runs under the loop's current stack, in
// a handler entry of that stack's (the watchdog covers it the same way),
// never as the runner: its own stack's RunnerState says it runs no loop.
// So a handler that neither waits nor blocks costs no switch at all.
//
// Threads: Step is called by one thread at a time: first by whoever made
// the task, then by the home loop's runner. Wake from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "velport/base/park.h"
#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/loop/fiber.h"
#include "velport/http/internal/loop/runner_state.h"

namespace velport::http::internal {

class LoopTask final : public Parker, public ParkTarget, public std::enable_shared_from_this<LoopTask> {
 public:
  // Takes `body` to run; when the pool has no stack to give, throws what
  // it throws and leaves `body` as it was.
  LoopTask(FiberStackPool& pool, EventLoop& home, std::function<void()>& body);
  ~LoopTask();
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  enum class Outcome {
    Ended,   // the body returned
    Parked,  // it waits, and its loop resumes it
    // It parked while it ran its loop, which now has no runner: the caller
    // goes on with the loop on another stack.
    YieldedLoop,
  };
  // Runs the task on this thread until it ends or parks. The first step
  // only: later ones are the loop's.
  Outcome Step();

  WakeToken Prepare() override;
  bool Park(std::chrono::steady_clock::time_point deadline) override;
  void Wake(uint64_t ticket) noexcept override;
  void Yield() override;

 private:
  enum class WaitState { None, Waiting, Woken };

  Outcome StepHere();
  void OnWoken(uint64_t ticket, bool timedOut) noexcept;
  // Runner: the task has parked; the loop takes it over.
  void Registered();
  // Runner: resumes the parked task under the loop's current stack.
  void ResumeOnLoop();

  EventLoop& home_;
  std::function<void()> body_;  // until it starts
  std::optional<Fiber> fiber_;
  RunnerState runner_;  // the fiber's own
  bool yielded_ = false;

  std::mutex mu_;
  WaitState wait_ = WaitState::None;
  uint64_t ticket_ = 0;
  bool timedOut_ = false;
  bool registered_ = false;  // the loop keeps it: a wake is posted there
  bool yielding_ = false;    // parked by Yield: no token wakes it, the loop does
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  EventLoop::TimerId timer_;  // runner-owned
};

}  // namespace velport::http::internal
