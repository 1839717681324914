#include "velport/http/internal/loop/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "velport/http/internal/loop/scheduler.h"

namespace velport::http::internal {

namespace {

constexpr uint64_t kWakeTag = ~uint64_t{0};

uint64_t Tag(uint32_t slot, uint32_t gen) noexcept { return (uint64_t{gen} << 32) | slot; }

}  // namespace

EventLoop::EventLoop(Scheduler& sched, size_t index)
    : sched_(sched),
      mustQueue_(&sched.QueueingFlag()),
      index_(index),
      pollFor_(sched.PollBeforeSleep()),
      scratch_(std::make_unique<LoopScratch>()) {
  spares_.reserve(kMaxSpares);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int e = errno;
    ::close(epfd_);
    throw std::system_error(e, std::system_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    const int e = errno;
    ::close(wakeFd_);
    ::close(epfd_);
    throw std::system_error(e, std::system_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  // What the loop still holds goes while the descriptors are still valid:
  // parked handlers first, then its timers and the work queued for it
  // (connections, and handlers whose wake-up was on its way). A handler
  // unwinding may post here: each round takes the queues whole and
  // destroys them outside the lock, and what that posts goes next round.
  for (;;) {
    std::unordered_map<const void*, std::shared_ptr<void>> parked;
    parked.swap(parked_);
    decltype(timers_) timers;
    timers.swap(timers_);
    std::vector<LoopFn> tasks;
    tasks.swap(tasks_);
    taskNext_ = 0;
    std::vector<LoopFn> local;
    local.swap(local_);
    std::vector<LoopFn> posted;
    {
      std::lock_guard lk(mu_);
      posted.swap(posted_);
    }
    if (parked.empty() && timers.empty() && tasks.empty() && local.empty() && posted.empty()) break;
    parked.clear();
    timers.clear();
    tasks.clear();
    local.clear();
    posted.clear();
  }
  watched_.clear();
  slotOf_.clear();
  ::close(wakeFd_);
  ::close(epfd_);
}

void EventLoop::Post(LoopFn fn) {
  RunnerState& rs = CurrentRunnerState();
  if (rs.running == this && !rs.inHandler) {
    local_.push_back(std::move(fn));
    return;
  }
  bool wake;
  {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
    wake = !std::exchange(wakePending_, true);
  }
  // From a handler still inline on this loop, the runner looks at its
  // posts before it waits again: no wake-up needed. Once the loop has been
  // taken over, this thread only thinks it runs it, and the new runner may
  // be asleep. A take-over after the entry was read here still sees the
  // post: its runner starts after the take-over, the post came before.
  if (wake && rs.running == this && entry_.load(std::memory_order_acquire) == rs.entry) {
    rs.owesWake = this;
    return;
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool EventLoop::Probe() {
  if (probeWaiting_.exchange(true, std::memory_order_acq_rel)) return false;
  Post([this] { probeWaiting_.store(false, std::memory_order_release); });
  return true;
}

bool EventLoop::Watch(int fd, IoWatcher* w, std::shared_ptr<void> owner) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  const auto at = static_cast<size_t>(fd);
  if (at >= slotOf_.size()) slotOf_.resize(at + 64);
  // A descriptor closed while watched left the kernel's set, and its slot
  // goes to the one that has its number now.
  const bool reused = slotOf_[at] != 0;
  if (!reused && freeSlots_.empty()) {
    watched_.emplace_back();
    // Unwatch gives every slot back without allocating.
    freeSlots_.reserve(watched_.capacity());
    freeSlots_.push_back(static_cast<uint32_t>(watched_.size() - 1));
  }
  const uint32_t i = reused ? slotOf_[at] - 1 : freeSlots_.back();
  const uint32_t gen = nextGen_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = Tag(i, gen);
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  if (!reused) {
    freeSlots_.pop_back();
    slotOf_[at] = i + 1;
  }
  Watched& slot = watched_[i];
  slot.watcher = w;
  slot.owner = std::move(owner);
  slot.gen = gen;
  return true;
}

EventLoop::Watched* EventLoop::SlotOf(int fd) noexcept {
  if (fd < 0 || static_cast<size_t>(fd) >= slotOf_.size()) return nullptr;
  const uint32_t i = slotOf_[static_cast<size_t>(fd)];
  return i == 0 ? nullptr : &watched_[i - 1];
}

bool EventLoop::Rewatch(int fd, IoWatcher* w, std::shared_ptr<void> owner) {
  Watched* found = SlotOf(fd);
  if (!found) {
    errno = EBADF;
    return false;
  }
  Watched& slot = *found;
  slot.watcher = w;
  // The old owner may be the caller: it goes when the caller lets go.
  std::shared_ptr<void> old = std::exchange(slot.owner, std::move(owner));
  Post([old = std::move(old)] {});
  return true;
}

void EventLoop::Unwatch(int fd) noexcept {
  Watched* found = SlotOf(fd);
  if (!found) return;
  epoll_event ev{};
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
  Watched& slot = *found;
  slot.watcher = nullptr;
  slot.gen = 0;
  slotOf_[static_cast<size_t>(fd)] = 0;
  freeSlots_.push_back(static_cast<uint32_t>(found - watched_.data()));
  std::shared_ptr<void> owner = std::move(slot.owner);
}

EventLoop::TimerId EventLoop::After(std::chrono::milliseconds d, std::function<void()> fn) {
  return At(std::chrono::steady_clock::now() + d, std::move(fn));
}

EventLoop::TimerId EventLoop::At(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
  const TimerId id{at, nextTimer_++};
  timers_.emplace(std::make_pair(id.at, id.seq), std::move(fn));
  return id;
}

void EventLoop::Cancel(TimerId id) noexcept {
  if (id) timers_.erase(std::make_pair(id.at, id.seq));
}

void EventLoop::ReleaseScratch(LoopScratch* s) noexcept {
  for (auto it = leftBehind_.begin(); it != leftBehind_.end(); ++it) {
    if (it->get() != s) continue;
    std::unique_ptr<LoopScratch> back = std::move(*it);
    leftBehind_.erase(it);
    if (spareScratch_.size() < 2) spareScratch_.push_back(std::move(back));
    return;
  }
}

LoopScratch* EventLoop::DetachScratch() {
  LoopScratch* s = scratch_.get();
  leftBehind_.push_back(std::move(scratch_));
  if (!spareScratch_.empty()) {
    scratch_ = std::move(spareScratch_.back());
    spareScratch_.pop_back();
  } else {
    scratch_ = std::make_unique<LoopScratch>();
  }
  return s;
}

bool EventLoop::RunBlocking(std::function<void()> task) { return sched_.RunBlocking(*this, std::move(task)); }

void EventLoop::KeepParked(const void* key, std::shared_ptr<void> owner) { parked_[key] = std::move(owner); }

void EventLoop::DropParked(const void* key) noexcept {
  auto it = parked_.find(key);
  if (it == parked_.end()) return;
  // Not destroyed inside the map: its destructor may come back here.
  std::shared_ptr<void> owner = std::move(it->second);
  parked_.erase(it);
}

RunnerState* EventLoop::EnterHandler(HandlerSite* site) noexcept {
  const uint64_t e = entry_.load(std::memory_order_relaxed) + 1;
  site_ = site;
  RunnerState& rs = *runnerState_;
  rs.entry = e;
  rs.inHandler = true;
  // Before the entry: whoever sees the entry sees this time or a later one.
  enteredAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // The entry, then the watchdog's flag; the watchdog sets its flag, then
  // looks at the entries: one of the two sees the other.
  entry_.store(e, std::memory_order_seq_cst);
  sched_.HandlerEntered();
  return &rs;
}

bool EventLoop::ExitHandler(RunnerState* state) noexcept {
  RunnerState& rs = *state;
  rs.inHandler = false;
  if (rs.running != this) return false;
  uint64_t expected = rs.entry;
  if (entry_.compare_exchange_strong(expected, rs.entry + 1, std::memory_order_acq_rel)) {
    site_ = nullptr;
    if (rs.owesWake == this) rs.owesWake = nullptr;
    return true;
  }
  LetGo(rs);
  return false;
}

void EventLoop::HandOff() noexcept {
  RunnerState& rs = CurrentRunnerState();
  if (rs.running != this || !rs.inHandler) return;
  // Taken over by the watchdog already, or now by this call: either way
  // this thread no longer runs the loop.
  if (!sched_.HandOver(*this, rs.entry) && entry_.load(std::memory_order_acquire) == rs.entry) return;
  LetGo(rs);
}

bool EventLoop::YieldFromHandler() noexcept {
  RunnerState& rs = CurrentRunnerState();
  if (rs.running != this || !rs.inHandler) return false;
  uint64_t expected = rs.entry;
  if (!entry_.compare_exchange_strong(expected, rs.entry + 1, std::memory_order_acq_rel)) {
    // The watchdog took it first: the handler is left behind as it is.
    LetGo(rs);
    return false;
  }
  // The next runner starts on this thread at once, and looks at the posts
  // before it waits: nothing owed.
  rs.running = nullptr;
  rs.inHandler = false;
  if (rs.owesWake == this) rs.owesWake = nullptr;
  return true;
}

void EventLoop::LetGo(RunnerState& rs) noexcept {
  rs.running = nullptr;
  if (rs.owesWake == this) {
    rs.owesWake = nullptr;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool EventLoop::TakeFrom(uint64_t entry) noexcept {
  return entry_.compare_exchange_strong(entry, entry + 1, std::memory_order_acq_rel);
}

void EventLoop::TakeOver(RunnerState& rs) {
  runnerState_ = &rs;
  rs.running = this;
  rs.inHandler = false;
  if (!site_) return;
  // The old runner is still in its handler, maybe with the loop's scratch:
  // that scratch is then its, and the loop serves on with another.
  const bool keepsScratch = site_->LeftBehind();
  site_ = nullptr;
  if (keepsScratch) (void)DetachScratch();
}

void EventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Run() {
  // This stack's own state, kept: a stack that moves to another thread
  // takes its state along, so only the thread-local lookup would go stale.
  RunnerState& rs = CurrentRunnerState();
  const auto stillRunner = [&] { return rs.running == this; };
  TakeOver(rs);
  while (stillRunner() && !stopping_.load(std::memory_order_acquire)) {
    if (eventNext_ < eventCount_) {
      const epoll_event ev = events_[eventNext_++];
      Dispatch(ev);
      continue;
    }
    if (taskNext_ < tasks_.size()) {
      LoopFn fn = std::move(tasks_[taskNext_++]);
      fn();
      continue;
    }
    tasks_.clear();
    taskNext_ = 0;
    RunPosted();
    if (!stillRunner()) break;
    RunTimers(rs);
    if (!stillRunner()) break;
    // A timer may have posted work of its own: no sleep before it runs.
    if (!tasks_.empty() || !local_.empty()) {
      Wait(0);
      continue;
    }
    // Nothing to do: look for more for a moment before sleeping (the
    // timeout is taken after the poll, so no timer waits for it).
    if (PollBeforeSleep()) continue;
    Wait(NextTimeoutMs());
  }
  if (rs.running == this) rs.running = nullptr;
}

void EventLoop::RunPosted() {
  if (!local_.empty()) {
    if (tasks_.empty()) {
      tasks_.swap(local_);
    } else {
      for (auto& f : local_) tasks_.push_back(std::move(f));
      local_.clear();
    }
  }
  std::lock_guard lk(mu_);
  wakePending_ = false;
  for (auto& f : posted_) tasks_.push_back(std::move(f));
  posted_.clear();
}

void EventLoop::RunTimers(const RunnerState& rs) {
  if (timers_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    node.mapped()();
    if (rs.running != this) return;
  }
}

int EventLoop::NextTimeoutMs() {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: waking early would only spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool EventLoop::PollBeforeSleep() {
  // Only a loop that has just had work (an idle one, woken by a timer,
  // say, sleeps again at once), and whose last sleep was shorter than the
  // poll: events that come further apart than that would find it asleep
  // anyway, and the poll would only burn the processor.
  if (!busy_ || !sleptShort_ || pollFor_.count() == 0) return false;
  busy_ = false;
  const auto until = std::chrono::steady_clock::now() + pollFor_;
  do {
    const int n = ::epoll_wait(epfd_, events_, kMaxEvents, 0);
    if (n > 0) {
      eventCount_ = n;
      eventNext_ = 0;
      busy_ = true;
      return true;
    }
  } while (std::chrono::steady_clock::now() < until && !stopping_.load(std::memory_order_relaxed));
  eventCount_ = 0;
  eventNext_ = 0;
  return false;
}

void EventLoop::Wait(int timeoutMs) {
  const bool sleeps = timeoutMs != 0;
  std::chrono::steady_clock::time_point slept;
  if (sleeps) {
    awake_.store(false, std::memory_order_seq_cst);
    slept = std::chrono::steady_clock::now();
  }
  int n;
  do {
    n = ::epoll_wait(epfd_, events_, kMaxEvents, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (sleeps) awake_.store(true, std::memory_order_seq_cst);
  eventCount_ = n > 0 ? n : 0;
  eventNext_ = 0;
  if (n > 0) busy_ = true;
  if (sleeps && pollFor_.count() != 0)
    sleptShort_ = n > 0 && std::chrono::steady_clock::now() - slept < pollFor_;
}

void EventLoop::Dispatch(const epoll_event& ev) {
  if (ev.data.u64 == kWakeTag) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
    return;
  }
  const size_t i = static_cast<uint32_t>(ev.data.u64);
  const uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
  if (i >= watched_.size()) return;
  Watched& slot = watched_[i];
  if (slot.gen != gen || !slot.watcher) return;
  slot.watcher->OnIo(ev.events);
}


}  // namespace velport::http::internal
