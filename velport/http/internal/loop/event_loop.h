// EventLoop: an epoll set, the connections watched on it, its timers and a
// queue of work posted to it. At any moment one thread, the loop's runner,
// runs it; threads are interchangeable, and the Scheduler decides which
// one runs which loop. This is the mechanism; what it means for handlers
// is told in server.h.
//
// Handlers run inline on the runner (no thread switch for a fast one). The
// runner runs on a stack that can park (loop_task.h). A runner that stays
// in one handler longer than the hand-off threshold loses the loop:
// another thread becomes its runner and carries on with its events, and
// the old thread keeps only the handler's connection. A handler that
// parks does the same with its stack instead of its thread: the stack
// gives up the loop, and the same thread runs the loop on a new one. When
// a handler left behind either way returns, it finishes the connection's
// response, posts the connection back to the loop and leaves the loop
// alone for good. Who is the runner is a property of a stack, not of a
// thread (runner_state.h): a parked handler resumed under the loop's
// current stack is never taken for its runner.
//
// Waiting: a runner that has run out of work polls the set (epoll_wait
// with no timeout) for ServerOptions::PollBeforeSleep before it sleeps in
// epoll_wait, but only after a wait that returned events, and only while
// its last sleep was shorter than the poll: under load the next events
// come meanwhile and neither the loop nor the client sending to it pays
// for a sleep and a wake-up, and a loop whose events come further apart
// spends nothing on polls that would find none. It counts as awake
// meanwhile (for the watchdog it may enter a handler any moment).
//
// The one invariant: a connection's state is touched only by the stack
// running a handler of it, or, when none runs, by its loop's current
// runner. Loop state (the watched set, timers, buffers, scratch) belongs to
// the runner alone. Every hand-over (taking the loop, coming back,
// posting) goes through an atomic read-modify-write or the post queue's
// lock, so what one thread wrote before it is seen by the next.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velport/http/header.h"
#include "velport/http/internal/loop/loop_fn.h"
#include "velport/http/internal/loop/read_buffer.h"
#include "velport/http/internal/loop/runner_state.h"
#include "velport/http/request.h"

namespace velport::http::internal {

class Scheduler;

class IoWatcher {
 public:
  // The descriptor became readable or writable, hung up or failed
  // (`events`, the epoll bits, tells which). Edge-triggered: an event says
  // that something changed, not that a read or write will go through.
  // Runner only, never inside a handler of this loop.
  virtual void OnIo(uint32_t events) = 0;

 protected:
  ~IoWatcher() = default;
};

// What runs a handler inline: told when its loop was taken over while the
// handler ran. Called by the new runner, concurrently with the handler's
// thread: touch only what that thread never touches.
class HandlerSite {
 public:
  // Returns whether the handler uses the loop's scratch (which it keeps).
  virtual bool LeftBehind() noexcept = 0;

 protected:
  ~HandlerSite() = default;
};

// Scratch space for the request that a loop's runner serves inline: kept
// with its capacity so that steady traffic allocates nothing. A handler
// left behind keeps the loop's scratch and the loop takes another.
struct LoopScratch {
  Request request;
  Header responseHeader;
  std::string head;  // the serialised status line and header fields
  std::string body;  // the response body buffered before the head goes out
};

// What a connection holds only while it serves a request, which the loop
// keeps from one use to the next (an HTTP/1.x connection's exchange), so
// that steady traffic neither makes nor destroys one for every request. A
// loop serves one server's connections: a spare fits any of them. One
// kind of connection gives spares (HTTP/1.x), and it takes them back as
// its own; another would need a list of its own.
class LoopSpare {
 public:
  virtual ~LoopSpare() = default;
};

class EventLoop {
 public:
  EventLoop(Scheduler& sched, size_t index);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // --- any thread -----------------------------------------------------------
  // Runs `fn` on the loop's runner, after what was posted before it.
  void Post(LoopFn fn);
  // Whether the runner is inside a handler (accept picks other loops).
  bool InHandler() const noexcept { return (entry_.load(std::memory_order_relaxed) & 1) != 0; }
  // For a watchdog outside: posts a probe unless the last one has not run
  // yet; false then (the loop has not gone round since).
  bool Probe();

  // --- runner only ----------------------------------------------------------
  // Watches `fd` (readable, writable, hang-up; edge-triggered) for `w`,
  // keeping `owner` (which owns `w`) alive until Unwatch; false (errno
  // set) when the set can't take it.
  bool Watch(int fd, IoWatcher* w, std::shared_ptr<void> owner);
  // The same descriptor, now for another watcher (its events go there).
  bool Rewatch(int fd, IoWatcher* w, std::shared_ptr<void> owner);
  // Stops watching `fd` and drops its owner; call before closing it. The
  // caller must hold its own reference if the watcher is the one calling.
  void Unwatch(int fd) noexcept;

  // A timer made by At or After: when it is due and a number of its own
  // (0: no timer), which is all Cancel needs to find it.
  struct TimerId {
    std::chrono::steady_clock::time_point at{};
    uint64_t seq = 0;
    explicit operator bool() const noexcept { return seq != 0; }
  };
  // Runs `fn` on the runner once `d` has passed, unless cancelled first.
  TimerId After(std::chrono::milliseconds d, std::function<void()> fn);
  // The same at a point in time (one already past runs on the next round).
  TimerId At(std::chrono::steady_clock::time_point at, std::function<void()> fn);
  // Cancels `id` unless it has run (or `id` is no timer).
  void Cancel(TimerId id) noexcept;

  BufferPool& Buffers() noexcept { return buffers_; }
  // A spare given back earlier, the last first (null: none).
  std::unique_ptr<LoopSpare> TakeSpare() noexcept {
    if (spares_.empty()) return nullptr;
    std::unique_ptr<LoopSpare> s = std::move(spares_.back());
    spares_.pop_back();
    return s;
  }
  // Keeps `s` for TakeSpare, up to kMaxSpares (more than one loop has in
  // flight at once, mostly); past them it goes.
  void GiveSpare(std::unique_ptr<LoopSpare> s) noexcept {
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(s));
  }
  static constexpr size_t kMaxSpares = 32;
  LoopScratch& Scratch() noexcept { return *scratch_; }
  // Gives back a scratch that a handler left behind kept (any other
  // pointer is ignored).
  void ReleaseScratch(LoopScratch* s) noexcept;
  // The current scratch becomes a handler's, to give back with
  // ReleaseScratch; the loop serves on with another.
  LoopScratch* DetachScratch();
  // Whether a handler may start inline on this loop now; when not (the
  // cap on blocked handlers), its start goes to RunBlocking instead, so
  // that no loop ever holds a handler it could not hand off.
  bool MayRunInline() const noexcept { return !mustQueue_->load(std::memory_order_relaxed); }
  // Runs `task` (a handler to its end, or other work that may block) on a
  // thread off the loops; at the cap on blocked handlers it waits its
  // turn, in arrival order. False only while the server stops.
  bool RunBlocking(std::function<void()> task);

  // Brackets a handler call of `site` on the runner. EnterHandler gives
  // the runner stack's state, for the caller to keep in its frame (it
  // moves with the stack) and hand to ExitHandler, which returns false
  // when the loop was taken over meanwhile: the caller is then no longer
  // the runner and must not touch the loop again (posting aside).
  RunnerState* EnterHandler(HandlerSite* site) noexcept;
  bool ExitHandler(RunnerState* rs) noexcept;
  // From a handler about to block in the library: gives the loop to
  // another thread first, if this thread still runs it. Any thread; a
  // no-op off the runner.
  void HandOff() noexcept;
  // From a handler inline on the runner that is about to park its stack:
  // the stack gives up the loop, and the next one to run it (started on
  // this thread at once) takes it over as from a handler left behind.
  // False when this stack did not run the loop (any more).
  bool YieldFromHandler() noexcept;

  // Runner: keeps a parked stack (`key` names it) until DropParked; what
  // is still kept when the loop goes is destroyed first, unwinding it.
  void KeepParked(const void* key, std::shared_ptr<void> owner);
  void DropParked(const void* key) noexcept;

  // --- the scheduler ----------------------------------------------------------
  size_t Index() const noexcept { return index_; }
  // Runs the loop on the calling thread until it is taken over or stopped.
  void Run();
  // Makes every Run return soon; any thread.
  void Stop();
  // The watchdog's look: the handler entry count (odd while inside), and
  // whether the runner is awake (not waiting for events).
  uint64_t Entry() const noexcept { return entry_.load(std::memory_order_seq_cst); }
  // When the handler of the entry last read by Entry (or a later one)
  // began.
  std::chrono::steady_clock::time_point EnteredAt() const noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(enteredAt_.load(std::memory_order_relaxed)));
  }
  bool Awake() const noexcept { return awake_.load(std::memory_order_seq_cst); }
  // Takes the loop from a runner stuck in handler entry `entry` (odd);
  // false when that handler has returned meanwhile.
  bool TakeFrom(uint64_t entry) noexcept;

 private:
  void TakeOver(RunnerState& rs);
  void RunPosted();
  void RunTimers(const RunnerState& rs);
  int NextTimeoutMs();
  // Polls the set for ServerOptions::PollBeforeSleep after work; true
  // when that found events (the next batch).
  bool PollBeforeSleep();
  void Wait(int timeoutMs);
  void Dispatch(const epoll_event& ev);
  void LetGo(RunnerState& rs) noexcept;

  Scheduler& sched_;
  const std::atomic<bool>* const mustQueue_;  // the scheduler's: see MayRunInline
  const size_t index_;
  const std::chrono::microseconds pollFor_;
  int epfd_ = -1;
  int wakeFd_ = -1;

  // Odd while the runner is inside a handler. The runner writes it with a
  // store on entry (seq_cst: the watchdog's sleep hangs on it); leaving,
  // and taking the loop over, are compare-exchanges, so exactly one of
  // them wins.
  std::atomic<uint64_t> entry_{0};
  std::atomic<std::chrono::steady_clock::rep> enteredAt_{0};
  // False only while the runner waits in epoll_wait: the watchdog sleeps
  // only while every loop does. A runner starts awake.
  std::atomic<bool> awake_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> probeWaiting_{false};
  HandlerSite* site_ = nullptr;  // the handler running inline, if any
  RunnerState* runnerState_ = nullptr;  // the current runner stack's

  // Posted from other threads.
  std::mutex mu_;
  std::vector<LoopFn> posted_;
  bool wakePending_ = false;

  // Runner state. Work in progress is kept here, not on the runner's
  // stack, so that a new runner carries on where the old one was taken
  // over.
  std::vector<LoopFn> tasks_;
  size_t taskNext_ = 0;
  std::vector<LoopFn> local_;  // posted by the runner itself
  static constexpr int kMaxEvents = 128;
  epoll_event events_[kMaxEvents];
  int eventCount_ = 0;
  int eventNext_ = 0;
  bool busy_ = false;  // a wait returned events since the loop last polled before sleeping
  bool sleptShort_ = false;  // the last sleep ended with events within pollFor_
  // What this loop watches, in slots of its own: the table grows to the
  // most descriptors the loop has watched at once, whatever their
  // numbers, and a slot let go is taken again. (Descriptor numbers are the
  // process's: a table by descriptor would grow in every loop with the
  // connections of all.) Events carry the slot and a generation, so an
  // event for a connection closed earlier in the same batch finds nothing
  // (or, the slot taken again, a spurious event, which watchers allow).
  struct Watched {
    IoWatcher* watcher = nullptr;
    std::shared_ptr<void> owner;
    uint32_t gen = 0;
  };
  std::vector<Watched> watched_;
  std::vector<uint32_t> freeSlots_;
  // By descriptor: its slot + 1 (0: not watched here); four bytes a
  // descriptor of the process's.
  std::vector<uint32_t> slotOf_;
  // The slot watching `fd`, if this loop watches it.
  Watched* SlotOf(int fd) noexcept;
  uint32_t nextGen_ = 1;
  // By (when due, number): the earliest first.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> timers_;
  uint64_t nextTimer_ = 1;
  BufferPool buffers_;
  std::vector<std::unique_ptr<LoopSpare>> spares_;  // reserved whole: GiveSpare does not allocate
  std::unique_ptr<LoopScratch> scratch_;
  std::vector<std::unique_ptr<LoopScratch>> leftBehind_;
  std::vector<std::unique_ptr<LoopScratch>> spareScratch_;
  std::unordered_map<const void*, std::shared_ptr<void>> parked_;
};

}  // namespace velport::http::internal
