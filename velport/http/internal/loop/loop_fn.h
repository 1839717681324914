// LoopFn: one task of an event loop's queues. What std::function<void()>
// would be, but move-only and with room for kInlineBytes of captures in
// place: std::function keeps only trivially copyable captures of up to 16
// bytes in place, so a task holding a shared pointer (a connection, a
// stream) cost an allocation and a free each time it was posted. Larger
// callables, or ones whose move may throw, go to the heap as before.
//
// Threads: a plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace velport::http::internal {

class LoopFn {
 public:
  // A connection's pointer and a stream's, or a whole std::function and a
  // pointer beside it.
  static constexpr size_t kInlineBytes = 48;

  LoopFn() noexcept = default;
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, LoopFn> && std::is_invocable_r_v<void, D&>>>
  LoopFn(F&& f) {  // NOLINT(google-explicit-constructor): lambdas convert as they do to std::function
    if constexpr (kInPlace<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }
  LoopFn(LoopFn&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_) ops_->move(buf_, o.buf_);
  }
  LoopFn& operator=(LoopFn&& o) noexcept {
    if (this != &o) {
      Reset();
      ops_ = std::exchange(o.ops_, nullptr);
      if (ops_) ops_->move(buf_, o.buf_);
    }
    return *this;
  }
  LoopFn(const LoopFn&) = delete;
  LoopFn& operator=(const LoopFn&) = delete;
  ~LoopFn() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Must not be empty.
  void operator()() { ops_->call(buf_); }

 private:
  struct Ops {
    void (*call)(void* self);
    void (*move)(void* to, void* from) noexcept;  // leaves `from` with nothing to destroy
    void (*destroy)(void* self) noexcept;
  };

  template <class D>
  static constexpr bool kInPlace = sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
                                   std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* self) { (*static_cast<D*>(self))(); },
      [](void* to, void* from) noexcept {
        D* f = static_cast<D*>(from);
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* self) noexcept { static_cast<D*>(self)->~D(); },
  };
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* self) { (**static_cast<D**>(self))(); },
      [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* self) noexcept { delete *static_cast<D**>(self); },
  };

  void Reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(buf_);
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace velport::http::internal
