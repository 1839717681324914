// CancelSlot: a cancellable Context made only when someone asks for it.
// Whoever owns the slot fires it when the thing it stands for ends (a
// request's client went away, its handler returned); the Context is made,
// as a child of the slot's parent, on the first Get. A slot whose Context
// is never asked for costs a few plain atomic operations on memory of its
// owner's and nothing else: no allocation, no lock. A Fire before the
// first Get is kept, and the Context is then made cancelled.
//
// Threads: Fire from any thread, concurrently with the rest. Get from one
// thread at a time (a handler's), Rearm and End by the slot's owner while
// no Get runs; the owner orders them with Get itself (a handler's start
// and return).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "velport/base/context.h"

namespace velport {

class CancelSlot {
 public:
  // Contexts made here are children of `*parent` (null: Background) and
  // end with it; it must outlive every Get. A pointer, not a copy, so
  // that many slots with one parent share no reference count.
  explicit CancelSlot(const Context* parent = nullptr) noexcept : parent_(parent) {}
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;

  // Owner: a new use begins; a Fire for an earlier one is forgotten.
  void Rearm() noexcept { flags_.store(0, std::memory_order_relaxed); }
  // Any thread: ends the current use's Context (ErrCanceled), or the one
  // it will make. Later calls change nothing.
  void Fire() noexcept;
  // The current use's Context, made on the first call; the same one until
  // End. Already ended when the slot was fired, or its parent has ended.
  const Context& Get();
  // Owner: the use is over: its Context ends (if one was made) and the
  // slot lets go of it; copies the user kept stay valid, and ended.
  void End() noexcept {
    if (flags_.load(std::memory_order_acquire) & kMade) EndMade();
  }

 private:
  static constexpr uint8_t kFired = 1;
  static constexpr uint8_t kMade = 2;

  void EndMade() noexcept;

  const Context* const parent_;
  std::atomic<uint8_t> flags_{0};
  // Guards ctx_ and cancel_ against a Fire on another thread; taken only
  // once a Context has been made.
  std::mutex mu_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
};

}  // namespace velport
