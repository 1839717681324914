// Context: a cancellation context with an optional deadline, passed to
// graceful shutdowns. Background() never ends; WithCancel / WithDeadline /
// WithTimeout derive contexts that end when cancelled, when their deadline
// passes, or when their parent ends. Copies share one state; every
// operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "velport/base/error.h"

namespace velport {

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // Never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded
  // once it has ended, whichever ended it first.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Stop is requested when the context or an ancestor is cancelled (not
  // when a deadline passes: Wait covers that).
  std::stop_token StopToken() const;

  // Waits on `cv` (with `lock` held) until `pred()` holds or the context
  // ends. Returns pred(). Wakes at once on cancellation, and at the deadline.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    const auto deadline = Deadline();
    const std::stop_token token = StopToken();
    if (deadline) return cv.wait_until(lock, token, *deadline, pred);
    if (token.stop_possible()) return cv.wait(lock, token, pred);
    cv.wait(lock, pred);
    return true;
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

}  // namespace velport
