#include "velport/idle/idle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "velport/http/mux.h"

namespace velport::idle {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// a + b without wrapping: a deadline past the clock's range never comes.
int64_t SaturatingAdd(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

class Tracker final : public Idler, public std::enable_shared_from_this<Tracker> {
 public:
  explicit Tracker(std::chrono::nanoseconds timeout) : timeout_(timeout.count()) {}

  velport::Chan<Empty> Chan() override { return c_; }
  void Enter() override {
    std::lock_guard lock(mu_);
    active_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The end of held work counts as activity: the timeout runs from there.
  void Exit() override {
    Tick();
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taking the lock orders this wake-up after the monitor's check.
      std::lock_guard lock(mu_);
      released_.notify_all();
    }
  }
  void Tick() override { lastTick_.store(NowNanos(), std::memory_order_relaxed); }
  void Wait() override { (void)c_.Recv(); }

  void StartMonitor() {
    std::thread([self = shared_from_this()] { self->Monitor(); }).detach();
  }

 private:
  void Monitor() {
    std::unique_lock lock(mu_);
    for (;;) {
      released_.wait(lock, [this] { return active_.load(std::memory_order_acquire) == 0; });
      const int64_t left = SaturatingAdd(lastTick_.load(std::memory_order_relaxed), timeout_) - NowNanos();
      if (left < 0) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(left));
      lock.lock();
    }
    // Still under the lock, so no Enter can slip in between the check and the close.
    c_.Close();
  }

  const int64_t timeout_;
  std::atomic<int64_t> lastTick_{0};  // monotonic nanoseconds
  velport::Chan<Empty> c_;
  std::atomic<int64_t> active_{0};
  std::mutex mu_;                        // orders Enter against the monitor's decision
  std::condition_variable released_;     // active_ fell to zero
};

class IdleHandler final : public http::Handler {
 public:
  IdleHandler(IdlerPtr i, http::HandlerPtr h) : idler_(std::move(i)), next_(std::move(h)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    idler_->Tick();
    next_->ServeHTTP(w, r);
  }

 private:
  IdlerPtr idler_;
  http::HandlerPtr next_;
};

}  // namespace

IdlerPtr CreateIdler(std::chrono::nanoseconds timeout) {
  auto t = std::make_shared<Tracker>(timeout);
  t->Tick();
  t->StartMonitor();
  return t;
}

http::HandlerPtr WrapIdlerHandler(IdlerPtr i, http::HandlerPtr h) {
  if (!h) h = http::DefaultServeMuxHandler();
  return std::make_shared<IdleHandler>(std::move(i), std::move(h));
}

}  // namespace velport::idle
