#include "velport/http/internal/loop/fiber.h"

#include <cassert>
#include <memory>
#include <utility>

// Boost.Context's own sanitizer support (BOOST_USE_ASAN, BOOST_USE_TSAN)
// exists only for its ucontext switch, which Debian's libboost_context is
// not built with (it has the assembly fcontext switch alone), so the
// switches are annotated here.
#if defined(__SANITIZE_ADDRESS__)
#define VELPORT_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELPORT_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELPORT_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELPORT_FIBER_TSAN 1
#endif
#endif

#if defined(VELPORT_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VELPORT_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace velport::http::internal {

namespace {

// Boost.Context's stack allocator interface over a stack already taken
// from the pool; Boost gives it back when the fiber's function returns.
struct PooledStack {
  FiberStackPool* pool;
  FiberStack stack;

  boost::context::stack_context allocate() noexcept {
    boost::context::stack_context sctx;
    sctx.size = stack.size;
    sctx.sp = stack.top();
    return sctx;
  }
  void deallocate(boost::context::stack_context&) noexcept { pool->Release(stack); }
};

}  // namespace

Fiber::Fiber(FiberStackPool& pool, Body body) : body_(std::move(body)), stack_(pool.Acquire()) {
#if defined(VELPORT_FIBER_TSAN)
  // Boost's constructor jumps onto the new stack and straight back; for
  // ThreadSanitizer that belongs to the fiber, not to this thread (whose
  // shadow call stack would otherwise keep one frame per fiber made).
  tsan_fiber_ = __tsan_create_fiber(0);
  void* creator = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  peer_ = boost::context::fiber(std::allocator_arg, PooledStack{&pool, stack_},
                                [this](boost::context::fiber&& resumer) { return Run(std::move(resumer)); });
#if defined(VELPORT_FIBER_TSAN)
  __tsan_switch_to_fiber(creator, 0);
#endif
}

Fiber::~Fiber() {
  assert(state_ != State::kRunning);
  if (state_ == State::kSuspended) {
    unwinding_ = true;  // a fiber that never ran skips its body
    SwitchIn();
  }
  assert(state_ == State::kDone);
}

bool Fiber::Resume() {
  SwitchIn();
  if (state_ != State::kDone) return true;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return false;
}

void Fiber::SwitchIn() {
  assert(state_ == State::kSuspended);
  state_ = State::kRunning;
#if defined(VELPORT_FIBER_TSAN)
  tsan_resumer_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#if defined(VELPORT_FIBER_ASAN)
  void* fake_stack = nullptr;  // this side's, kept on this side's stack
  __sanitizer_start_switch_fiber(&fake_stack, stack_.bottom, stack_.size);
#endif
  peer_ = std::move(peer_).resume();
#if defined(VELPORT_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#if defined(VELPORT_FIBER_TSAN)
  if (state_ == State::kDone) {
    // The fiber's last frames return, and Boost releases its stack, after
    // its function has returned: for ThreadSanitizer that is all still the
    // fiber, and this thread takes over only here (switching earlier would
    // pop frames this thread never pushed off its shadow call stack).
    __tsan_switch_to_fiber(tsan_resumer_, 0);
    __tsan_destroy_fiber(tsan_fiber_);
    tsan_fiber_ = nullptr;
  }
#endif
}

void Fiber::Suspend() {
  assert(state_ == State::kRunning);
  if (unwinding_) throw Unwind{};
  state_ = State::kSuspended;
  SwitchOut(false);
  peer_ = std::move(peer_).resume();
  SwitchedIn();
  if (unwinding_) throw Unwind{};
}

void Fiber::SwitchOut([[maybe_unused]] bool last) {
#if defined(VELPORT_FIBER_TSAN)
  if (!last) __tsan_switch_to_fiber(tsan_resumer_, 0);  // the last: see SwitchIn
#endif
#if defined(VELPORT_FIBER_ASAN)
  // A null save slot tells AddressSanitizer this stack is done with.
  __sanitizer_start_switch_fiber(last ? nullptr : &asan_fake_stack_, resumer_stack_bottom_, resumer_stack_size_);
#endif
}

void Fiber::SwitchedIn() {
#if defined(VELPORT_FIBER_ASAN)
  // Learns the resumer's stack each time: it may be another thread's.
  __sanitizer_finish_switch_fiber(asan_fake_stack_, &resumer_stack_bottom_, &resumer_stack_size_);
#endif
}

boost::context::fiber Fiber::Run(boost::context::fiber&& resumer) {
  peer_ = std::move(resumer);
  SwitchedIn();
  if (!unwinding_) {
    try {
      body_(*this);
    } catch (const Unwind&) {
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  body_ = nullptr;  // its captures die on the fiber, like its locals
  state_ = State::kDone;
  SwitchOut(true);
  // Boost switches to the resumer and releases the stack from there.
  return std::move(peer_);
}

}  // namespace velport::http::internal
