// How the bench servers stop: SIGTERM and SIGINT are blocked in every thread
// and taken by one waiting thread, which then shuts the server down.
#pragma once

#include <signal.h>

#include <functional>

namespace bench {

// Blocks SIGTERM and SIGINT in the calling thread and returns them. Call it
// before any thread starts, so that every thread inherits the mask and only
// the waiter of StopOnSignal ever takes them.
sigset_t BlockStopSignals();

// Starts a detached thread that waits for one of `signals` and then calls
// `stop` once.
void StopOnSignal(const sigset_t& signals, std::function<void()> stop);

// Ends the process at once after flushing stdio: returning from main would
// run static destructors under the server's detached threads.
[[noreturn]] void EndNow(int status);

}  // namespace bench
