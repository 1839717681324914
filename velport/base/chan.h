// Chan<T>: an unbuffered channel between threads. A send completes only when
// a receiver has taken the value, and each value goes to exactly one
// receiver. Close wakes every waiting receiver and sender. Select waits on
// several channels (of any element types) at once and takes exactly one case.
// RecvChan<T> is the receiving side alone: whoever holds only that can wait
// and take, but never send or close.
//
// Threads: every operation may be called from any thread, on copies of one
// channel as on the channel itself. A RecvCase belongs to one Select at a
// time. A closed channel is no failure: Send returns false, Recv nullopt,
// RecvFor Closed and a Select case `closed`. Every wait sleeps on a
// condition variable, or, in a server's handler, parks the handler's
// stack (velport/base/park.h) and frees its thread; nothing polls.
//
// Locking: a channel's mutex is never held together with another channel's;
// a select waiter's mutex is only ever taken inside a channel's mutex (or
// alone), so the order is always channel -> waiter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velport/base/parking_cond.h"

namespace velport {

// The element type of channels that only ever signal by closing.
struct Empty {};

template <class T>
class Chan;
template <class T>
class RecvChan;

// One receive case of a Select. After a Select that chose this case, `value`
// holds the received value, or `closed` is true and `value` is empty; every
// other case is left empty.
template <class T>
struct RecvCase {
  RecvChan<T> ch;
  std::optional<T> value{};
  bool closed = false;
};

namespace chan_detail {

using Clock = std::chrono::steady_clock;

constexpr int kUnfired = -1;
constexpr int kCancelled = -2;  // timed out; no sender may claim it any more

// One blocked receiver (a Recv, RecvFor or Select). Whoever first moves
// `fired` off kUnfired, under `mu`, owns the receiver's one result.
struct Waiter {
  std::mutex mu;
  ParkingCond cv;
  int fired = kUnfired;
};

// A waiter's entry in one channel's receiver list; `slot` and `closed` point
// into the RecvCase the waiter is selecting on. The entry is removed before
// the select returns, so the pointers never outlive the case.
template <class T>
struct Registration {
  Waiter* w;
  int index;
  std::optional<T>* slot;
  bool* closed;
};

// A blocked sender; lives on the sender's stack while it is queued.
template <class T>
struct PendingSend {
  enum class Status { Pending, Taken, Failed };
  std::optional<T> value{};
  Status status = Status::Pending;
  ParkingCond cv;
};

template <class T>
struct State {
  std::mutex mu;
  bool closed = false;
  std::deque<PendingSend<T>*> senders;
  std::vector<Registration<T>> receivers;
};

struct Ops;

}  // namespace chan_detail

template <class T>
class Chan {
 public:
  enum class RecvStatus { Value, Closed, Timeout };

  // A new, open channel. Copies of a Chan are the same channel.
  Chan() : s_(std::make_shared<chan_detail::State<T>>()) {}

  // Blocks until a receiver takes v (true) or the channel is closed (false,
  // v dropped). On a closed channel returns false at once. Senders are
  // served in the order they queued.
  bool Send(T v) {
    using PS = chan_detail::PendingSend<T>;
    std::unique_lock lk(s_->mu);
    if (s_->closed) return false;
    // Hand over to the first receiver that is still waiting; entries whose
    // select has already been satisfied elsewhere are dropped on the way.
    auto& rs = s_->receivers;
    while (!rs.empty()) {
      chan_detail::Registration<T> r = rs.front();
      rs.erase(rs.begin());
      std::lock_guard wl(r.w->mu);
      if (r.w->fired != chan_detail::kUnfired) continue;
      r.w->fired = r.index;
      *r.slot = std::move(v);
      r.w->cv.NotifyAll();
      return true;
    }
    PS me;
    me.value.emplace(std::move(v));
    s_->senders.push_back(&me);
    try {
      me.cv.Wait(lk, [&] { return me.status != PS::Status::Pending; });
    } catch (...) {
      // A parked sender torn down: it leaves the queue with its value.
      if (me.status == PS::Status::Pending) std::erase(s_->senders, &me);
      throw;
    }
    return me.status == PS::Status::Taken;
  }

  // Blocks until a value arrives, or returns nullopt once the channel is closed.
  std::optional<T> Recv();

  // Waits at most `timeout` (zero or less: takes only what is ready now).
  // On Value, *out holds the value (dropped when `out` is null); on Closed
  // and Timeout, *out is untouched.
  RecvStatus RecvFor(std::chrono::steady_clock::duration timeout, T* out);

  // Closes the channel for good: waiting and later receivers see Closed,
  // waiting and later senders get false and their values are dropped.
  // Idempotent.
  void Close() {
    using PS = chan_detail::PendingSend<T>;
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& r : s_->receivers) {
      std::lock_guard wl(r.w->mu);
      if (r.w->fired != chan_detail::kUnfired) continue;
      r.w->fired = r.index;
      *r.closed = true;
      r.w->cv.NotifyAll();
    }
    s_->receivers.clear();
    for (PS* p : s_->senders) {
      p->status = PS::Status::Failed;
      p->cv.NotifyAll();
    }
    s_->senders.clear();
  }

  // Whether Close has been called. Once true it stays true; a false may be
  // out of date by the time it is read.
  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }

  // The receiving side of this channel, to hand to whoever must not send
  // or close. A Chan also converts to it implicitly.
  RecvChan<T> RecvOnly() const { return RecvChan<T>(*this); }

 private:
  friend struct chan_detail::Ops;
  std::shared_ptr<chan_detail::State<T>> s_;
};

// The receiving side of a Chan: Recv, RecvFor, Closed and Select cases, and
// nothing that sends or closes. Copies, and the Chan it came from, are one
// channel; there is no way back from it to the Chan.
template <class T>
class RecvChan {
 public:
  using RecvStatus = typename Chan<T>::RecvStatus;

  // The receiving side of a new channel that only the library's own copy
  // could send on: a receiver waits until it is given a real one.
  RecvChan() = default;
  RecvChan(const Chan<T>& c) : c_(c) {}  // NOLINT: implicit by design, as a narrowing of rights

  std::optional<T> Recv() { return c_.Recv(); }
  RecvStatus RecvFor(std::chrono::steady_clock::duration timeout, T* out) { return c_.RecvFor(timeout, out); }
  bool Closed() const { return c_.Closed(); }

 private:
  friend struct chan_detail::Ops;
  Chan<T> c_;
};

namespace chan_detail {

struct Ops {
  // Takes a waiting sender's value or the closed state, if either is there.
  // Only for a waiter that is registered nowhere yet, so nobody else can
  // have satisfied it.
  template <class T>
  static bool TryRecv(RecvCase<T>& c) {
    State<T>& s = *c.ch.c_.s_;
    std::lock_guard lk(s.mu);
    return TakeLocked(s, c);
  }

  enum class Reg { Registered, Done };

  // Registers w for c, unless c is ready now: then claims w for it (if no
  // other case has claimed w meanwhile) and reports Done.
  template <class T>
  static Reg Register(RecvCase<T>& c, Waiter& w, int index) {
    State<T>& s = *c.ch.c_.s_;
    std::lock_guard lk(s.mu);
    if (s.closed || !s.senders.empty()) {
      std::lock_guard wl(w.mu);
      // Already claimed by a case registered earlier: leave the sender queued.
      if (w.fired != kUnfired) return Reg::Done;
      w.fired = index;
      TakeLocked(s, c);
      return Reg::Done;
    }
    s.receivers.push_back(Registration<T>{&w, index, &c.value, &c.closed});
    return Reg::Registered;
  }

  template <class T>
  static void Unregister(RecvCase<T>& c, Waiter& w) {
    State<T>& s = *c.ch.c_.s_;
    std::lock_guard lk(s.mu);
    std::erase_if(s.receivers, [&](const Registration<T>& r) { return r.w == &w; });
  }

 private:
  template <class T>
  static bool TakeLocked(State<T>& s, RecvCase<T>& c) {
    using PS = PendingSend<T>;
    if (!s.senders.empty()) {
      PS* p = s.senders.front();
      s.senders.pop_front();
      c.value = std::move(p->value);
      p->status = PS::Status::Taken;
      p->cv.NotifyAll();
      return true;
    }
    if (s.closed) {
      c.closed = true;
      return true;
    }
    return false;
  }
};

// Clears what an earlier select left in the cases.
template <class... Cases>
void ResetCases(Cases&... cases) {
  ((cases.value.reset(), cases.closed = false), ...);
}

// The cases must be empty (fresh or reset). A deadline of nullopt waits
// without limit.
template <class... Cases, std::size_t... I>
std::optional<std::size_t> SelectImpl(std::optional<Clock::time_point> deadline, std::index_sequence<I...>,
                                      Cases&... cases) {
  std::size_t got = 0;
  if ((... || (Ops::TryRecv(cases) ? (got = I, true) : false))) return got;
  if (deadline && Clock::now() >= *deadline) return std::nullopt;

  Waiter w;
  std::size_t registered = 0;
  (void)(... && (Ops::Register(cases, w, static_cast<int>(I)) == Ops::Reg::Registered ? (++registered, true)
                                                                                        : false));
  int fired;
  const auto unregister = [&] { ((I < registered ? Ops::Unregister(cases, w) : void()), ...); };
  {
    std::unique_lock wl(w.mu);
    auto ready = [&] { return w.fired != kUnfired; };
    try {
      if (!w.cv.WaitUntil(wl, deadline.value_or(Clock::time_point::max()), ready)) w.fired = kCancelled;
    } catch (...) {
      // A parked receiver torn down: no sender may find its waiter again.
      if (w.fired == kUnfired) w.fired = kCancelled;
      wl.unlock();
      unregister();
      throw;
    }
    fired = w.fired;
  }
  unregister();
  if (fired < 0) return std::nullopt;
  return static_cast<std::size_t>(fired);
}

inline std::optional<Clock::time_point> DeadlineAfter(Clock::duration timeout) {
  Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return std::nullopt;  // too far to matter
  return now + std::max(timeout, Clock::duration::zero());
}

}  // namespace chan_detail

// Blocks until one case is ready (a sender waits, or the channel is closed)
// and returns its index; if several are ready, any one of them may be taken.
// The cases that were not taken are untouched on their channels: their
// senders stay blocked for another receiver.
template <class... Cases>
std::size_t Select(Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  chan_detail::ResetCases(cases...);
  return *chan_detail::SelectImpl(std::nullopt, std::index_sequence_for<Cases...>{}, cases...);
}

// Like Select, but gives up after `timeout` (nullopt). A timeout of zero or
// less only takes a case that is ready at once.
template <class... Cases>
std::optional<std::size_t> SelectFor(std::chrono::steady_clock::duration timeout, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "SelectFor needs at least one case");
  chan_detail::ResetCases(cases...);
  return chan_detail::SelectImpl(chan_detail::DeadlineAfter(timeout), std::index_sequence_for<Cases...>{},
                                 cases...);
}

// Recv and RecvFor start from a fresh case, so they skip the reset (which
// there would only trip GCC 12's maybe-uninitialized check for class types).
template <class T>
std::optional<T> Chan<T>::Recv() {
  RecvCase<T> c{*this};
  chan_detail::SelectImpl(std::nullopt, std::index_sequence<0>{}, c);
  return std::move(c.value);
}

template <class T>
typename Chan<T>::RecvStatus Chan<T>::RecvFor(std::chrono::steady_clock::duration timeout, T* out) {
  RecvCase<T> c{*this};
  if (!chan_detail::SelectImpl(chan_detail::DeadlineAfter(timeout), std::index_sequence<0>{}, c))
    return RecvStatus::Timeout;
  if (c.closed) return RecvStatus::Closed;
  if (out) *out = std::move(*c.value);
  return RecvStatus::Value;
}

}  // namespace velport
