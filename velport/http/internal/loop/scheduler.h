// Scheduler: a server's event loops and the threads that run them, and the
// watchdog that hands a loop whose runner is stuck in a handler to another
// thread (see event_loop.h for the model).
//
// Threads are interchangeable: each runs a loop, or a handler that was left
// behind, or is parked as a spare. Loops and the handlers started off them
// run on stacks of their own (loop_task.h, from one pool sized by
// ServerOptions::HandlerStackSize): a handler that parks frees its thread,
// and counts as blocked no more. Their number stays within the loops,
// plus the handlers blocked at that moment, plus parked spares: one per
// loop, and, for two seconds after a burst of blocking handlers, the
// threads that burst used.
//
// A loop never blocks: the cap on blocked handlers (MaxBlockedHandlers) is
// kept by not starting handlers, never by refusing a hand-off. While as
// many handlers are blocked as the cap allows, or requests already wait,
// a loop starts no handler inline (MayRunInline): it queues the start
// (RunBlocking), in arrival order, and goes on reading, writing and
// closing. A thread whose blocked handler returns takes the oldest queued
// start. A handler that was already inline when the cap was reached can
// still be handed off, so the blocked count passes the cap by at most one
// per loop.
//
// The watchdog hands a loop over once its handler has run for the
// threshold, counted from the handler's start (the loop notes it): while
// some loop is awake it sleeps until the soonest handler is due, or a whole
// threshold when none runs, and while every loop waits for events it
// sleeps on a condition, so an idle server costs nothing. What wakes it
// from there is a handler's start, not a loop's: a loop woken for I/O
// alone (a file going out, a handler's connection coming back) has
// nothing to watch and costs no thread a wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velport/base/context.h"
#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/loop/fiber_stack.h"
#include "velport/http/internal/log/server_log.h"
#include "velport/http/options.h"

namespace velport::http::internal {

class Scheduler {
 public:
  Scheduler(const ServerOptions& opts, std::shared_ptr<const ServerLog> log);
  // Stops and joins as Stop does.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The loop for a new connection: the next loop not inside a handler, in
  // turn; loops start on first use. Any thread.
  EventLoop& PickLoop();
  // Stops every loop and joins every thread; a handler still blocked is
  // waited for. Not from one of the scheduler's own threads.
  void Stop();
  // Waits until no handler runs off the loops (handed off, or started on a
  // thread of its own) and no start waits in the queue, or `ctx` ends
  // (false). The library's own work off the loops (a file read into the
  // page cache) counts too: it holds a connection. A handler inline on a
  // loop is not looked for: its connection is still open (a closed one is
  // closed on that loop, after the handler), and while connections are
  // open a handler can start right after anyway, so the server waits for
  // its connections first; a start queued or posted before they closed
  // finds its connection closed and runs no handler (it still counts
  // until it has run). Blocked handlers tell the waiter when they return.
  // Any thread but the scheduler's own; not concurrently with Stop or the
  // destructor.
  bool WaitHandlers(const Context& ctx);
  // For a watchdog outside, called at an interval: false when a started
  // loop has not run the probe the previous call posted to it (a loop that
  // stays stuck: every thread it could be handed to is blocked in a
  // handler, at the cap). Posts the next probes. Any thread.
  bool LoopsAnswered();
  // Handlers inline on a started loop now, handlers (and tasks) blocked
  // off the loops, and starts queued at the cap: relaxed loads of what
  // the loops and mu_'s holders publish anyway, for statistics. Any
  // thread.
  struct Counts {
    size_t inlineNow = 0;
    size_t blocked = 0;
    size_t queued = 0;
  };
  Counts HandlerCounts() const noexcept;

  // --- for the loops ----------------------------------------------------
  // Takes `loop` from its runner, stuck in handler entry `entry`, and gives
  // it to another thread; false when the handler has returned meanwhile,
  // or the scheduler is stopping.
  bool HandOver(EventLoop& loop, uint64_t entry);
  // Whether a loop may start a handler inline now: not at the cap on
  // blocked handlers, nor while starts wait in the queue. Read relaxed: a
  // loop that sees the change late starts one handler too many, which can
  // still be handed off.
  bool MayRunInline() const noexcept { return !queueing_.load(std::memory_order_relaxed); }
  // The flag behind MayRunInline, for the loops to read directly.
  const std::atomic<bool>& QueueingFlag() const noexcept { return queueing_; }
  // ServerOptions::PollBeforeSleep, for the loops.
  std::chrono::microseconds PollBeforeSleep() const noexcept { return pollBeforeSleep_; }
  // Runs `task` (a handler to its end, or a file read into the page
  // cache) on a thread off the loops, counted as a blocked handler; at the
  // cap it waits in the queue, in arrival order, for a blocked handler to
  // return. False only while stopping.
  // `home`: the loop whose connection the task serves, which resumes it
  // if it parks.
  bool RunBlocking(EventLoop& home, std::function<void()> task);
  // A loop entered a handler (after its seq_cst store of the entry):
  // wakes the watchdog if it sleeps.
  void HandlerEntered() noexcept {
    if (watchdogAsleep_.load(std::memory_order_seq_cst)) WakeWatchdog();
  }

 private:
  // A handler (or the library's own work that may block) to run off the
  // loops, for a connection of `home`.
  struct Task {
    EventLoop* home = nullptr;
    std::function<void()> fn;
    explicit operator bool() const noexcept { return static_cast<bool>(fn); }
  };
  struct Worker {
    std::condition_variable cv;
    EventLoop* assigned = nullptr;
    Task task;  // or a handler to run off the loops
    bool done = false;
    std::thread thread;
  };

  void StartLoop(EventLoop& loop);
  // mu_ held: a parked thread, or a new one, to give work to (counted
  // active); it starts on that work once mu_ is released.
  Worker& SpareLocked();
  // Releases mu_, then wakes `w` to the work it was given under it.
  void WakeUnlocked(std::unique_lock<std::mutex>& lk, Worker& w);
  void WorkerMain(Worker* w);
  // Runs `loop` on this thread, on a stack that can park, until it is
  // taken over or stopped; on the next stack when a handler it ran inline
  // parked the one before.
  void RunLoop(EventLoop& loop);
  // Runs `task` on a stack that can park; returns when it ended or parked.
  void RunTask(Task task);
  void WatchdogMain();
  void WakeWatchdog();
  void ReapLocked();
  // mu_ held: threads running handed-off handlers or tasks.
  size_t BlockedLocked() const noexcept { return active_ - startedLoops_; }
  // mu_ held: publishes whether loops must queue their handler starts.
  void UpdateQueueingLocked();

  const std::shared_ptr<const ServerLog> log_;
  const std::chrono::microseconds threshold_;
  const std::chrono::microseconds pollBeforeSleep_;
  const size_t maxBlocked_;
  // The stacks of the loops and of the handlers parked on them.
  FiberStackPool stacks_;
  std::atomic<bool> stackFailureLogged_{false};  // said once: it would repeat at every park
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::unique_ptr<std::atomic<bool>[]> started_;
  std::atomic<size_t> next_{0};

  std::mutex mu_;
  std::atomic<int> notifying_{0};  // wakes between mu_ and the worker's cv
  bool stopping_ = false;
  size_t startedLoops_ = 0;
  size_t active_ = 0;  // threads running a loop or a left-behind handler
  std::list<Worker> workers_;
  std::vector<Worker*> parked_;
  // Handler starts waiting for a thread, oldest first.
  std::deque<Task> waiting_;
  std::atomic<bool> queueing_{false};
  // BlockedLocked() and waiting_.size() as last published under mu_ (by
  // UpdateQueueingLocked, at every change), for HandlerCounts.
  std::atomic<size_t> blockedShown_{0};
  std::atomic<size_t> queuedShown_{0};
  bool capLogged_ = false;
  // WaitHandlers' callers, woken when a blocked handler returns.
  int handlerWaiters_ = 0;
  std::condition_variable_any handlersDone_;

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchdogAsleep_{false};
  bool watchdogStop_ = false;
  std::thread watchdog_;
};

}  // namespace velport::http::internal
