/*
 * Keeps a per-thread pointer to the running stack's state; while it is null, the thread's own
 * state stands in.
 */
#include "velport/http/internal/loop/runner_state.h"

namespace velport::http::internal {

namespace {
thread_local RunnerState tOwn;
thread_local RunnerState* tCurrent = nullptr;
}  // namespace

RunnerState& CurrentRunnerState() noexcept { return tCurrent ? *tCurrent : tOwn; }

RunnerState* SwapRunnerState(RunnerState* s) noexcept {
  RunnerState* old = tCurrent;
  tCurrent = s;
  return old;
}

}  // namespace velport::http::internal
