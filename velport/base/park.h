// Parking: how the library's own waits (a body read, a write the client is
// not taking, a channel) stop the code that waits without holding its
// thread. A server runs its handlers on stacks of their own that can park:
// the wait leaves the stack where it is, the thread goes on with other
// work, and whoever ends the wait has the stack resumed later, maybe on
// another thread. Elsewhere (a thread of the program's own) there is no
// Parker, and the same waits block their thread as they always did.
//
// A wait goes: Prepare (a token, to hand to whoever will end the wait),
// then Park. Wake on the token ends that wait: once; a Wake before Park
// ends the coming Park at once, and a Wake of a wait that has ended already
// (the deadline came first, or another waker did) does nothing. So wakers
// may keep a token past its wait, and need hold no lock while waking.
//
// Threads: a token may be woken from any thread, at the same time as
// others. Prepare and Park are for the parked code itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace velport {

// What a token wakes: the parker behind it.
class ParkTarget {
 public:
  // Ends wait `ticket` if it is the current one and has not ended.
  virtual void Wake(uint64_t ticket) noexcept = 0;

 protected:
  ~ParkTarget() = default;
};

// Ends one wait. Empty when default-made; copies end the same wait.
class WakeToken {
 public:
  WakeToken() = default;
  WakeToken(std::weak_ptr<ParkTarget> target, uint64_t ticket) : target_(std::move(target)), ticket_(ticket) {}

  void Wake() const noexcept {
    if (auto t = target_.lock()) t->Wake(ticket_);
  }
  explicit operator bool() const noexcept { return ticket_ != 0; }
  bool operator==(const WakeToken& o) const noexcept {
    return ticket_ == o.ticket_ && !target_.owner_before(o.target_) && !o.target_.owner_before(target_);
  }

 private:
  std::weak_ptr<ParkTarget> target_;
  uint64_t ticket_ = 0;
};

class Parker {
 public:
  // Begins a wait; its token.
  virtual WakeToken Prepare() = 0;
  // Parks until the prepared wait is woken (true) or `deadline` passes
  // (false; time_point::max(): no deadline). Returns on the thread that
  // resumed the code, which may not be the one it parked on: hold no
  // std::mutex across it, and read errno and thread-local values afresh.
  virtual bool Park(std::chrono::steady_clock::time_point deadline) = 0;
  // Lets the other work that is ready run first: parks, and is resumed
  // once its loop has looked at its events and run what they woke. For
  // code that could go on for ever without a wait (a client that always
  // has more for it), so that it does not keep its loop to itself.
  virtual void Yield() = 0;

 protected:
  ~Parker() = default;
};

// The parker of the code running now, or null where waits block. Read it
// where it is needed, not before a wait for after it: a parked stack can
// come back on another thread.
Parker* CurrentParker() noexcept;
// For whatever switches stacks: the parker of the stack now running.
// Returns the one before.
Parker* SwapCurrentParker(Parker* p) noexcept;

}  // namespace velport
