// Context: a cancellation context with an optional deadline, passed to
// graceful shutdowns. Background() never ends; WithCancel / WithDeadline /
// WithTimeout derive contexts that end when cancelled, when their deadline
// passes, or when their parent ends. Copies share one state; every
// operation, the returned cancel functions included, is safe from any
// thread. Nothing here fails: an ended context is a state, read with Err().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "velport/base/chan.h"
#include "velport/base/error.h"

namespace velport {

// "context canceled". Err() returns this very value: compare with == or Is.
extern const Error ErrCanceled;
// "context deadline exceeded", likewise.
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // Never cancelled, no deadline.
  static Context Background();
  // A child of `parent` and the function that cancels it. Cancelling ends
  // the child and its descendants, never the parent; calls after the first
  // change nothing, and so do calls once the child is gone. A child of an
  // ended parent starts out ended. Leaving it uncalled leaks nothing: the
  // child's link to its parent goes with the child's last copy.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // As WithCancel, and the child also ends at `deadline` or at the parent's
  // deadline, whichever is earlier. Clock::time_point::max() means none.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  // WithDeadline at now + `timeout`; a timeout too long for the clock means
  // no deadline of its own, zero or less one that has already passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded
  // once it has ended, whichever ended it first.
  Error Err() const;
  // The earliest deadline of this context and its ancestors; none for
  // Background and for contexts derived only by cancellation.
  std::optional<Clock::time_point> Deadline() const;
  // Stop is requested when the context or an ancestor is cancelled (not
  // when a deadline passes: Wait covers that).
  std::stop_token StopToken() const;
  // A channel closed once the context has ended, by cancellation or at its
  // deadline (then within a few milliseconds); never for Background. A
  // wait on it (Recv, or a Select case beside others) is a channel wait:
  // in a server's handler it parks instead of holding a thread. The
  // first call makes it (and, with a deadline, a timer on the process's
  // timer thread); later ones return the same channel.
  RecvChan<Empty> Done() const;

  // Waits on `cv` (with `lock` held) until `pred()` holds or the context
  // ends. Returns pred(). Wakes at once on cancellation, and at the deadline;
  // whoever makes pred() true must notify `cv`.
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
