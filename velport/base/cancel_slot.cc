#include "velport/base/cancel_slot.h"

namespace velport {

void CancelSlot::Fire() noexcept {
  const uint8_t was = flags_.fetch_or(kFired, std::memory_order_acq_rel);
  // Not made yet: the Get that makes it sees the flag and cancels it.
  if ((was & kFired) || !(was & kMade)) return;
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

const Context& CancelSlot::Get() {
  if (flags_.load(std::memory_order_acquire) & kMade) return ctx_;
  auto [ctx, cancel] = Context::WithCancel(parent_ ? *parent_ : Context::Background());
  {
    std::lock_guard lk(mu_);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // Whichever of this and a Fire comes second cancels: a Fire before it
  // found nothing to cancel, one after it finds kMade.
  if (flags_.fetch_or(kMade, std::memory_order_acq_rel) & kFired) {
    std::lock_guard lk(mu_);
    cancel_();
  }
  return ctx_;
}

void CancelSlot::EndMade() noexcept {
  // Cancels itself rather than through Fire: a Fire on another thread may
  // have set the flag and not yet taken the lock, and finds nothing then.
  std::lock_guard lk(mu_);
  cancel_();
  ctx_ = Context::Background();
  cancel_ = nullptr;
  flags_.store(kFired, std::memory_order_release);
}

}  // namespace velport
