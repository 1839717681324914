#include "velport/http/internal/loop/loop_task.h"

#include <utility>

namespace velport::http::internal {

namespace {

// The site of a resumed task's run: it keeps nothing of the loop's (its
// connection detached what it holds when it was first left behind).
class ResumedSite final : public HandlerSite {
 public:
  bool LeftBehind() noexcept override { return false; }
};

using Clock = std::chrono::steady_clock;

}  // namespace

LoopTask::LoopTask(FiberStackPool& pool, EventLoop& home, std::function<void()>& body) : home_(home) {
  fiber_.emplace(pool, [this](Fiber&) {
    // Its captures die on the fiber, like its locals.
    std::function<void()> b = std::move(body_);
    b();
  });
  body_ = std::move(body);  // only once there is a stack to run it
}

LoopTask::~LoopTask() {
  // A task still parked unwinds here: its destructors run as its own code.
  RunnerState* rs = SwapRunnerState(&runner_);
  Parker* pk = SwapCurrentParker(this);
  fiber_.reset();
  SwapCurrentParker(pk);
  SwapRunnerState(rs);
}

LoopTask::Outcome LoopTask::Step() {
  const Outcome o = StepHere();
  if (o != Outcome::Ended) home_.Post([self = shared_from_this()] { self->Registered(); });
  return o;
}

LoopTask::Outcome LoopTask::StepHere() {
  RunnerState* rs = SwapRunnerState(&runner_);
  Parker* pk = SwapCurrentParker(this);
  bool suspended;
  try {
    suspended = fiber_->Resume();
  } catch (...) {
    SwapCurrentParker(pk);
    SwapRunnerState(rs);
    throw;
  }
  SwapCurrentParker(pk);
  SwapRunnerState(rs);
  if (!suspended) return Outcome::Ended;
  return std::exchange(yielded_, false) ? Outcome::YieldedLoop : Outcome::Parked;
}

WakeToken LoopTask::Prepare() {
  std::lock_guard lk(mu_);
  wait_ = WaitState::Waiting;
  timedOut_ = false;
  return WakeToken(weak_from_this(), ++ticket_);
}

bool LoopTask::Park(Clock::time_point deadline) {
  {
    std::lock_guard lk(mu_);
    if (wait_ == WaitState::Woken) {
      wait_ = WaitState::None;
      return true;
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      wait_ = WaitState::None;
      return false;
    }
    deadline_ = deadline;
  }
  // Inline on the runner, the stack takes its loop along; Step tells the
  // thread to go on with the loop on another.
  yielded_ = home_.YieldFromHandler();
  fiber_->Suspend();
  std::lock_guard lk(mu_);
  wait_ = WaitState::None;
  return !timedOut_;
}

void LoopTask::Yield() {
  {
    std::lock_guard lk(mu_);
    // A new ticket: a token of an earlier wait wakes nothing now.
    ++ticket_;
    wait_ = WaitState::Waiting;
    yielding_ = true;
  }
  yielded_ = home_.YieldFromHandler();
  fiber_->Suspend();
  std::lock_guard lk(mu_);
  wait_ = WaitState::None;
}

void LoopTask::Wake(uint64_t ticket) noexcept { OnWoken(ticket, false); }

void LoopTask::OnWoken(uint64_t ticket, bool timedOut) noexcept {
  std::unique_lock lk(mu_);
  if (ticket != ticket_ || wait_ != WaitState::Waiting) return;
  wait_ = WaitState::Woken;
  timedOut_ = timedOut;
  // Not parked yet, or not yet taken over by the loop: that resumes it.
  if (!registered_) return;
  registered_ = false;
  lk.unlock();
  home_.Post([self = shared_from_this()] { self->ResumeOnLoop(); });
}

void LoopTask::Registered() {
  std::unique_lock lk(mu_);
  if (std::exchange(yielding_, false)) {
    wait_ = WaitState::Woken;
    lk.unlock();
    // Behind the work already posted, and after the loop's next look at
    // its events, which may post more before it.
    home_.Post([self = shared_from_this()] { self->ResumeOnLoop(); });
    return;
  }
  if (wait_ == WaitState::Woken) {
    lk.unlock();
    return ResumeOnLoop();
  }
  registered_ = true;
  const auto deadline = deadline_;
  const uint64_t ticket = ticket_;
  lk.unlock();
  home_.KeepParked(this, shared_from_this());
  if (deadline != Clock::time_point::max())
    timer_ = home_.At(deadline, [w = weak_from_this(), ticket] {
      if (auto self = w.lock()) {
        self->timer_ = {};
        self->OnWoken(ticket, true);
      }
    });
}

void LoopTask::ResumeOnLoop() {
  auto keep = shared_from_this();
  home_.DropParked(this);
  home_.Cancel(std::exchange(timer_, {}));
  static ResumedSite site;
  RunnerState* runner = home_.EnterHandler(&site);
  const Outcome o = StepHere();
  // False when the loop was taken over meanwhile: the caller, this loop's
  // stack, is no longer its runner and lets it go.
  (void)home_.ExitHandler(runner);
  if (o != Outcome::Ended) home_.Post([keep] { keep->Registered(); });
}

}  // namespace velport::http::internal
