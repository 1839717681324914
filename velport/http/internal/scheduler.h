// Scheduler: a server's event loops and the threads that run them, and the
// watchdog that hands a loop whose runner is stuck in a handler to another
// thread (see event_loop.h for the model).
//
// Threads are interchangeable: each runs a loop, or a handler that was left
// behind, or is parked as a spare. Their number stays within the loops,
// plus the handlers blocked at that moment (at most MaxBlockedHandlers),
// plus parked spares: one per loop, and, for two seconds after a burst of
// blocking handlers, the threads that burst used.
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
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velport/http/internal/event_loop.h"
#include "velport/http/internal/server_log.h"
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
  // For a watchdog outside, called at an interval: false when a started
  // loop has not run the probe the previous call posted to it (a loop that
  // stays stuck: every thread it could be handed to is blocked in a
  // handler, at the cap). Posts the next probes. Any thread.
  bool LoopsAnswered();

  // --- for the loops ----------------------------------------------------
  // Takes `loop` from its runner, stuck in handler entry `entry`, and gives
  // it to another thread; false when the handler has returned meanwhile,
  // or no thread can be had (the cap on blocked handlers).
  bool HandOver(EventLoop& loop, uint64_t entry);
  // Runs `task` (a handler expected to block) on a parked or new thread,
  // counted as a blocked handler; false at the cap (run it inline then).
  bool RunBlocking(std::function<void()> task);
  // A loop entered a handler (after its seq_cst store of the entry):
  // wakes the watchdog if it sleeps.
  void HandlerEntered() noexcept {
    if (watchdogAsleep_.load(std::memory_order_seq_cst)) WakeWatchdog();
  }

 private:
  struct Worker {
    std::condition_variable cv;
    EventLoop* assigned = nullptr;
    std::function<void()> task;  // or a handler to run off the loops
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
  void WatchdogMain();
  void WakeWatchdog();
  void ReapLocked();

  const std::shared_ptr<const ServerLog> log_;
  const std::chrono::microseconds threshold_;
  const size_t maxBlocked_;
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
  bool capLogged_ = false;

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::atomic<bool> watchdogAsleep_{false};
  bool watchdogStop_ = false;
  std::thread watchdog_;
};

}  // namespace velport::http::internal
