// RunnerState: what a stack of code knows of the event loop it runs: which
// loop it is the runner of (if any), and the handler entry it is inside.
// A thread has one for its own stack; every fiber that runs loop or
// handler code has its own, made current while it runs, so that a handler
// parked on one stack and resumed under another loop stack never takes
// that stack's role.
#pragma once

#include <cstdint>

namespace velport::http::internal {

class EventLoop;

struct RunnerState {
  EventLoop* running = nullptr;  // the loop this stack runs, if any
  uint64_t entry = 0;            // the handler entry it is inside (odd)
  bool inHandler = false;
  // A loop posted to from inside a handler without waking it: the runner
  // looks at its posts before it waits again, unless it is taken over
  // meanwhile, and then this stack wakes it.
  EventLoop* owesWake = nullptr;
};

// The state of the stack running now. Out of line on purpose: code that
// may park in between must not keep one thread's address for the next.
RunnerState& CurrentRunnerState() noexcept;
// For whatever switches stacks: makes `s` (null: the thread's own) the
// current state; returns the one before.
RunnerState* SwapRunnerState(RunnerState* s) noexcept;

}  // namespace velport::http::internal
