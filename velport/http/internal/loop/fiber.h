// Fiber: a function running on a stack of its own (from a FiberStackPool),
// which can stop in the middle (Suspend) and be carried on later (Resume),
// possibly on another thread. This is what lets a handler that waits on the
// library park its stack instead of blocking its thread. The switch is
// Boost.Context's; this class adds the stack pool, exception and teardown
// rules, and tells the sanitizers about every switch (AddressSanitizer
// about the stack in use, ThreadSanitizer about the fiber as its own
// thread of execution), so that the asan and tsan builds see fibers as
// they are.
//
// Thread rules: a Fiber is driven by one thread at a time. Resume may be
// called from any thread, but two calls must be ordered by the hand-over
// between those threads (a lock, a queue, a release/acquire pair): the
// fiber's stack and everything it touched go along. Suspend is called only
// by the fiber's own body, on whatever thread resumed it; it returns on the
// thread of the next Resume. Code in a body must therefore not hold a
// std::mutex across Suspend (it would be unlocked on another thread), and
// a function that calls Suspend must not read anything per-thread after
// it: errno, pthread_self (std::this_thread::get_id) and thread_locals
// are reached through values GCC treats as constant for a thread (the
// thread pointer, functions declared const) and may compute once and keep
// across the switch, so after a move they name the old thread's. The wait
// that suspends should capture what it needs (errno) before its Suspend.
//
// Exceptions: one that leaves the body is caught on the fiber's stack (it
// cannot unwind across the switch) and rethrown by the Resume that saw the
// body end, on the resumer's thread: the caller handles it as if it had
// called the body directly.
//
// Teardown: destroying a fiber that is suspended unwinds it: its Suspend
// throws Fiber::Unwind, so every destructor on its stack runs, and the
// stack goes back to the pool. Code that catches everything (`catch (...)`)
// between the body and a Suspend must let Fiber::Unwind through; a Suspend
// called while unwinding throws it again instead of switching, and an
// exception the body throws while being unwound is dropped (a destructor
// cannot pass it on). A fiber that never ran is released without running
// its body. Destroying a fiber
// from inside its own body, or while another thread resumes it, is a bug.
#pragma once

#include <boost/context/fiber.hpp>
#include <exception>
#include <functional>

#include "velport/http/internal/loop/fiber_stack.h"

namespace velport::http::internal {

class Fiber {
 public:
  using Body = std::function<void(Fiber&)>;

  // Thrown by Suspend inside a fiber that is being destroyed. Not a
  // std::exception, so that handlers catching those let it pass.
  struct Unwind {};

  // Takes a stack from `pool` (which must outlive the fiber); the body
  // starts at the first Resume. Throws what the pool throws.
  Fiber(FiberStackPool& pool, Body body);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it suspends or ends. Returns true when it
  // suspended (Resume again to carry on), false when it ended; if it ended
  // with an exception, throws that instead. Not to be called on a fiber
  // that has ended, nor from inside the fiber itself.
  bool Resume();

  // From inside the body only: back to the thread and the point where
  // Resume was called, until the next Resume.
  void Suspend();

  bool done() const noexcept { return state_ == State::kDone; }

 private:
  enum class State { kSuspended, kRunning, kDone };

  // The boost::context::fiber entry: runs the body on the fiber's stack.
  boost::context::fiber Run(boost::context::fiber&& resumer);
  // Resume without the rethrow (the destructor cannot throw).
  void SwitchIn();
  // The sanitizers' side of a switch from the fiber to its resumer (`last`
  // when the fiber will never run again), and of arriving on the fiber.
  void SwitchOut(bool last);
  void SwitchedIn();

  Body body_;
  FiberStack stack_;
  State state_ = State::kSuspended;
  bool unwinding_ = false;
  std::exception_ptr error_;
  // While the fiber runs: the context that resumed it. While it is
  // suspended: the fiber's own context, where it stopped.
  boost::context::fiber peer_;

  // The sanitizers' view of the two sides of the switch (unused otherwise).
  void* asan_fake_stack_ = nullptr;  // the fiber's, while it is suspended
  const void* resumer_stack_bottom_ = nullptr;
  std::size_t resumer_stack_size_ = 0;
  void* tsan_fiber_ = nullptr;
  void* tsan_resumer_ = nullptr;
};

}  // namespace velport::http::internal
