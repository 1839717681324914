#include "velport/http/internal/loop/scheduler.h"

#include <sched.h>

#include <algorithm>

#include "velport/http/internal/loop/loop_task.h"
#include "velport/http/internal/transport/sigpipe.h"

namespace velport::http::internal {

namespace {

constexpr std::chrono::seconds kSpareLinger{2};

size_t LoopsFor(int threads) {
  if (threads > 0) return static_cast<size_t>(threads);
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return static_cast<size_t>(std::max(n, 1));
}

}  // namespace

Scheduler::Scheduler(const ServerOptions& opts, std::shared_ptr<const ServerLog> log)
    : log_(std::move(log)),
      threshold_(std::max(opts.HandoffAfter, std::chrono::microseconds(50))),
      pollBeforeSleep_(std::max(opts.PollBeforeSleep, std::chrono::microseconds(0))),
      // At least one: with none, a queued start would never run.
      maxBlocked_(static_cast<size_t>(std::max(opts.MaxBlockedHandlers, 1))),
      stacks_(FiberStackPool::Options{.stack_size = std::max<size_t>(opts.HandlerStackSize, 16 * 1024)}) {
  const size_t n = LoopsFor(opts.Threads);
  loops_.reserve(n);
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>(*this, i));
  started_ = std::make_unique<std::atomic<bool>[]>(n);
}

Scheduler::~Scheduler() { Stop(); }

EventLoop& Scheduler::PickLoop() {
  const size_t n = loops_.size();
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  EventLoop* pick = loops_[start % n].get();
  for (size_t i = 0; i < n; ++i) {
    EventLoop& l = *loops_[(start + i) % n];
    if (!l.InHandler()) {
      pick = &l;
      break;
    }
  }
  if (!started_[pick->Index()].load(std::memory_order_acquire)) StartLoop(*pick);
  return *pick;
}

void Scheduler::StartLoop(EventLoop& loop) {
  std::lock_guard lk(mu_);
  if (started_[loop.Index()].load(std::memory_order_relaxed) || stopping_) return;
  started_[loop.Index()].store(true, std::memory_order_release);
  ++startedLoops_;
  Worker& w = SpareLocked();
  w.assigned = &loop;
  w.cv.notify_one();
  if (!watchdog_.joinable()) watchdog_ = std::thread([this] { WatchdogMain(); });
}

Scheduler::Worker& Scheduler::SpareLocked() {
  ++active_;
  if (!parked_.empty()) {
    Worker* w = parked_.back();
    parked_.pop_back();
    return *w;
  }
  ReapLocked();
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([this, wp = &w] { WorkerMain(wp); });
  return w;
}

bool Scheduler::RunBlocking(EventLoop& home, std::function<void()> fn) {
  Task task{&home, std::move(fn)};
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (!waiting_.empty() || BlockedLocked() >= maxBlocked_) {
    if (!capLogged_) {
      capLogged_ = true;
      log_->Printf("http: {} handlers are blocked at once (the limit); new requests wait for one to return",
                   BlockedLocked());
    }
    waiting_.push_back(std::move(task));
    UpdateQueueingLocked();
    return true;
  }
  Worker& w = SpareLocked();
  w.task = std::move(task);
  UpdateQueueingLocked();
  WakeUnlocked(lk, w);
  return true;
}

void Scheduler::UpdateQueueingLocked() {
  blockedShown_.store(BlockedLocked(), std::memory_order_relaxed);
  queuedShown_.store(waiting_.size(), std::memory_order_relaxed);
  const bool q = !waiting_.empty() || BlockedLocked() >= maxBlocked_;
  if (queueing_.load(std::memory_order_relaxed) != q) queueing_.store(q, std::memory_order_relaxed);
}

Scheduler::Counts Scheduler::HandlerCounts() const noexcept {
  Counts c;
  for (const auto& loop : loops_)
    if (started_[loop->Index()].load(std::memory_order_relaxed) && loop->InHandler()) ++c.inlineNow;
  c.blocked = blockedShown_.load(std::memory_order_relaxed);
  c.queued = queuedShown_.load(std::memory_order_relaxed);
  return c;
}

void Scheduler::WakeUnlocked(std::unique_lock<std::mutex>& lk, Worker& w) {
  // A thread woken while mu_ is held would run only to wait for it: one
  // more switch, on a core some loop is likely using. Until the wake is
  // done, no worker is reaped, so `w` stays.
  notifying_.fetch_add(1, std::memory_order_relaxed);
  lk.unlock();
  w.cv.notify_one();
  notifying_.fetch_sub(1, std::memory_order_release);
}

bool Scheduler::LoopsAnswered() {
  bool all = true;
  for (size_t i = 0; i < loops_.size(); ++i)
    if (started_[i].load(std::memory_order_acquire) && !loops_[i]->Probe()) all = false;
  return all;
}

void Scheduler::ReapLocked() {
  if (notifying_.load(std::memory_order_acquire) != 0) return;  // next time
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Scheduler::HandOver(EventLoop& loop, uint64_t entry) {
  std::unique_lock lk(mu_);
  // Never refused for the cap: a loop that kept a blocked handler would
  // hold every connection on it, the ones whose close would end the wait.
  if (stopping_) return false;
  if (!loop.TakeFrom(entry)) return false;
  Worker& w = SpareLocked();
  w.assigned = &loop;
  UpdateQueueingLocked();
  WakeUnlocked(lk, w);
  return true;
}

void Scheduler::WorkerMain(Worker* w) {
  BlockSigpipe();
  std::unique_lock lk(mu_);
  for (;;) {
    const auto wanted = [&] { return w->assigned != nullptr || w->task || stopping_; };
    // Spares beyond one per loop go after a while without work; under a
    // steady load of blocking handlers they are what the next hand-offs
    // use, instead of a thread made and ended each time.
    while (!wanted()) {
      if (!w->cv.wait_for(lk, kSpareLinger, wanted) && parked_.size() > loops_.size()) break;
    }
    EventLoop* loop = std::exchange(w->assigned, nullptr);
    Task task = std::exchange(w->task, Task{});
    if (!loop && !task) break;
    lk.unlock();
    if (loop) {
      RunLoop(*loop);
    } else {
      RunTask(std::move(task));
    }
    lk.lock();
    // Back from a blocked handler (a task, or a loop lost while in one):
    // the thread takes the oldest waiting start if the cap allows.
    --active_;
    if (handlerWaiters_ > 0) handlersDone_.notify_all();
    if (!stopping_ && !waiting_.empty() && BlockedLocked() < maxBlocked_) {
      ++active_;
      w->task = std::move(waiting_.front());
      waiting_.pop_front();
      UpdateQueueingLocked();
      continue;
    }
    UpdateQueueingLocked();
    if (stopping_ || parked_.size() >= maxBlocked_ + loops_.size()) break;
    parked_.push_back(w);
  }
  parked_.erase(std::remove(parked_.begin(), parked_.end(), w), parked_.end());
  w->done = true;
}

void Scheduler::RunLoop(EventLoop& loop) {
  for (;;) {
    std::shared_ptr<LoopTask> t;
    std::function<void()> run = [&loop] { loop.Run(); };
    try {
      t = std::make_shared<LoopTask>(stacks_, loop, run);
    } catch (const std::exception&) {
      // No stack to be had (the address space or the kernel's map count is
      // used up): the loop runs on this thread's own, where waits block.
      if (!stackFailureLogged_.exchange(true, std::memory_order_relaxed))
        log_->Printf("http: no stack for an event loop; its handlers' waits block their threads");
      return loop.Run();
    }
    if (t->Step() != LoopTask::Outcome::YieldedLoop) return;
  }
}

void Scheduler::RunTask(Task task) {
  std::shared_ptr<LoopTask> t;
  try {
    t = std::make_shared<LoopTask>(stacks_, *task.home, task.fn);
  } catch (const std::exception&) {
    return task.fn();  // where waits block, as without stacks of their own
  }
  (void)t->Step();
}

bool Scheduler::WaitHandlers(const Context& ctx) {
  std::unique_lock lk(mu_);
  ++handlerWaiters_;
  const bool idle = ctx.Wait(lk, handlersDone_, [&] { return BlockedLocked() == 0 && waiting_.empty(); });
  --handlerWaiters_;
  return idle;
}

void Scheduler::WakeWatchdog() {
  std::lock_guard lk(watchMu_);
  watchdogAsleep_.store(false, std::memory_order_seq_cst);
  watchCv_.notify_one();
}

void Scheduler::WatchdogMain() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(watchMu_);
  while (!watchdogStop_) {
    const auto now = Clock::now();
    // A handler that begins from now on is overdue a threshold later at the
    // soonest: with only short handlers, one look a threshold.
    auto next = now + threshold_;
    bool any = false;
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (!started_[i].load(std::memory_order_acquire)) continue;
      EventLoop& loop = *loops_[i];
      const uint64_t e = loop.Entry();
      if ((e & 1) == 0) {
        if (loop.Awake()) any = true;
        continue;
      }
      any = true;
      const auto due = loop.EnteredAt() + threshold_;
      if (now < due) {
        next = std::min(next, due);
        continue;
      }
      // Overdue. Not handed over (stopping, or the handler returned): looked
      // at again a threshold on.
      lk.unlock();
      (void)HandOver(loop, e);
      lk.lock();
    }
    if (any) {
      watchCv_.wait_until(lk, std::max(next, now + std::chrono::microseconds(50)), [&] { return watchdogStop_; });
      continue;
    }
    // Every loop waits for events: sleep until a handler starts. A loop
    // stores its entry before it reads our flag, and we store the flag
    // before we read the entries, so one of the two sees the other.
    watchdogAsleep_.store(true, std::memory_order_seq_cst);
    bool awake = false;
    for (size_t i = 0; i < loops_.size(); ++i)
      if (started_[i].load(std::memory_order_acquire) && (loops_[i]->Awake() || (loops_[i]->Entry() & 1))) awake = true;
    if (awake) {
      watchdogAsleep_.store(false, std::memory_order_seq_cst);
      continue;
    }
    watchCv_.wait(lk, [&] { return watchdogStop_ || !watchdogAsleep_.load(std::memory_order_seq_cst); });
  }
}


void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && workers_.empty() && !watchdog_.joinable()) return;
    stopping_ = true;
    for (Worker* w : parked_) w->cv.notify_one();
  }
  for (auto& l : loops_) l->Stop();
  {
    std::lock_guard lk(watchMu_);
    watchdogStop_ = true;
    watchCv_.notify_one();
  }
  if (watchdog_.joinable()) watchdog_.join();
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    for (Worker& w : workers_) w.cv.notify_one();
    all.splice(all.end(), workers_);
  }
  for (Worker& w : all)
    if (w.thread.joinable()) w.thread.join();
  // Starts that never got a thread: what they hold goes with them.
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(waiting_);
    queuedShown_.store(0, std::memory_order_relaxed);
  }
  dropped.clear();
  // A thread other than these may still be waking one of them.
  while (notifying_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

}  // namespace velport::http::internal
