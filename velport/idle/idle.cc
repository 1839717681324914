#include "velport/idle/idle.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "velport/http/mux.h"

namespace velport::idle {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What `active_` holds once the tracker has gone idle: so far below zero
// that no run of Enter calls brings it back to zero.
constexpr int64_t kGoneIdle = std::numeric_limits<int64_t>::min() / 2;

class Tracker final : public Idler, public std::enable_shared_from_this<Tracker> {
 public:
  explicit Tracker(std::chrono::nanoseconds timeout) : timeout_(timeout.count()) {}

  velport::RecvChan<Empty> Chan() override { return c_; }
  void Enter() override { active_.fetch_add(1, std::memory_order_acq_rel); }
  // The end of held work counts as activity: the timeout runs from there.
  // The tick comes first, so a monitor that sees the count fall also sees it.
  void Exit() override {
    Tick();
    active_.fetch_sub(1, std::memory_order_acq_rel);
  }
  void Tick() override { lastTick_.store(NowNanos(), std::memory_order_release); }
  void Wait() override { (void)c_.Recv(); }

  void StartMonitor() {
    std::thread([self = shared_from_this()] { self->Monitor(); }).detach();
  }

 private:
  void Monitor() {
    // Nothing to wait for; and no sum with a timeout this far below zero
    // could be trusted not to wrap.
    if (timeout_ <= 0) return c_.Close();
    for (;;) {
      // Held work: look again after a full timeout, which is the soonest
      // the deadline could pass even if the work ended right now.
      if (active_.load(std::memory_order_acquire) != 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(timeout_));
        continue;
      }
      const int64_t last = lastTick_.load(std::memory_order_acquire);
      // Both readings come from one monotonic clock, well inside its range,
      // so the difference cannot wrap; timeout_ > 0, so neither can `left`.
      const int64_t elapsed = std::max<int64_t>(NowNanos() - last, 0);
      const int64_t left = timeout_ - elapsed;
      if (left < 0) {
        // An Enter since the look above holds the tracker off after all;
        // one after this exchange finds it gone idle.
        int64_t none = 0;
        if (active_.compare_exchange_strong(none, kGoneIdle, std::memory_order_acq_rel)) break;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
    c_.Close();
  }

  const int64_t timeout_;
  std::atomic<int64_t> lastTick_{0};  // monotonic nanoseconds
  velport::Chan<Empty> c_;
  std::atomic<int64_t> active_{0};  // work entered and not yet exited; kGoneIdle once idle
};

class IdleHandler final : public http::Handler {
 public:
  IdleHandler(IdlerPtr i, http::HandlerPtr h) : idler_(std::move(i)), next_(std::move(h)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    idler_->Enter();
    // A handler that throws has still ended its request.
    struct ExitOnReturn {
      Idler& i;
      ~ExitOnReturn() { i.Exit(); }
    } exitOnReturn{*idler_};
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
