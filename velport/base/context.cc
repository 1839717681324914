/*
 * Keeps derived contexts as a tree of shared states: a child holds its parent, while cancel
 * functions, stop callbacks and timers hold a state only weakly. Cancelling records a reason under
 * the mutex, closes the done channel if one exists, then requests stop, which runs the same steps
 * in linked children. Deadlines are not pushed down; a child copies the earliest one when made,
 * and Err() compares it with the clock.
 */
#include "velport/base/context.h"

#include "velport/base/timer_thread.h"

namespace velport {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  // Keeps a parent that its caller has dropped alive, so that a cancel from above still reaches
  // this child.
  Context parent;
  std::optional<Clock::time_point> deadline;  // already the minimum with the parent's
  std::stop_source source;
  std::mutex mu;
  Error reason;  // set once, by cancel
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::optional<Chan<Empty>> done;  // made by the first Done()
  TimerThread::Id doneTimer = 0;    // closes it at the deadline

  State(Context p) : parent(std::move(p)) {}
  ~State() {
    if (doneTimer != 0) TimerThread::Get().Cancel(doneTimer);
  }
};

Context Context::Background() { return Context(nullptr); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  // A timeout too long to add to the clock means no deadline, not an
  // overflowed one in the past.
  const Clock::time_point now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return WithDeadline(parent, Clock::time_point::max());
  // A negative timeout has passed already; adding it could overflow below the clock's range.
  if (timeout < Clock::duration::zero()) return WithDeadline(parent, now);
  return WithDeadline(parent, now + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto st = std::make_shared<State>(parent);
  std::optional<Clock::time_point> own;
  if (deadline != Clock::time_point::max()) own = deadline;
  const auto inherited = parent.Deadline();
  // With 5 s asked for and 3 s left on the parent, the child gets 3 s; WithCancel, having none of
  // its own, takes the parent's.
  if (inherited && (!own || *inherited < *own)) own = inherited;
  st->deadline = own;

  std::weak_ptr<State> weak = st;
  auto cancelWith = [weak](const Error& why) {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lk(s->mu);
        if (s->reason) return;
        // A deadline that has passed already ended the context, whatever ends it now.
        const bool late = s->deadline && Clock::now() >= *s->deadline;
        s->reason = late ? ErrDeadlineExceeded : why;
        if (s->done) s->done->Close();
      }
      // Must run after `mu` is released: children's callbacks run inside this call and lock it
      // again through the parent's Err().
      s->source.request_stop();
    }
  };
  const std::stop_token parentToken = parent.StopToken();
  if (parentToken.stop_possible()) {
    Context p = parent;
    // If the parent has already been stopped, the callback runs right here, so the child is
    // returned ended.
    st->parentLink.emplace(parentToken, [cancelWith, p] { cancelWith(p.Err() ? p.Err() : ErrCanceled); });
  }
  Context ctx(st);
  CancelFunc cancel = [cancelWith] { cancelWith(ErrCanceled); };
  return {std::move(ctx), std::move(cancel)};
}

Error Context::Err() const {
  if (!state_) return Error();
  {
    std::lock_guard lk(state_->mu);
    if (state_->reason) return state_->reason;
  }
  // Needs no lock, as the deadline never changes once the state is shared.
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

RecvChan<Empty> Context::Done() const {
  if (!state_) return RecvChan<Empty>();
  std::lock_guard lk(state_->mu);
  State& s = *state_;
  if (!s.done) {
    s.done.emplace();
    // A cancel that came earlier found no channel to close, and later ones return early, so an
    // ended context must close it here.
    if (s.reason || (s.deadline && Clock::now() >= *s.deadline)) {
      s.done->Close();
    } else if (s.deadline) {
      s.doneTimer = TimerThread::Get().At(*s.deadline, [w = std::weak_ptr<State>(state_)] {
        if (auto st = w.lock()) {
          std::lock_guard l(st->mu);
          // The timer has run, so the destructor has nothing to cancel.
          st->doneTimer = 0;
          st->done->Close();
        }
      });
    }
  }
  return *s.done;
}

// Background's empty token can never be stopped, so its children link no callback.
std::stop_token Context::StopToken() const { return state_ ? state_->source.get_token() : std::stop_token(); }

}  // namespace velport
