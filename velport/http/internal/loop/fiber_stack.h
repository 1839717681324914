// FiberStackPool: the stacks fibers run on. Each stack is its own mmap'd
// region with a PROT_NONE guard at its low end, so running off the end
// faults at once instead of writing over whatever lies below; pages are
// given memory only when first touched, so a fiber costs the stack depth it
// used, not the size it was given.
//
// Released stacks are pooled, up to a bound, because mapping one takes
// three system calls (mmap, mprotect, and munmap later, which in a
// threaded process also interrupts every core that ran it). Of the pooled
// stacks only a few, the most recently released, keep the pages their last
// fiber touched; the others give them back with MADV_DONTNEED as they come
// in. Keeping a handful warm makes a steady handler-per-request load reuse
// its stacks with no system call at all: a fiber's whole life on a warm
// stack costs about 50 ns, on a stack whose pages were given back 3 to 9
// us (the madvise, then a fault per page touched again), on a new mapping
// 8 to 14 us (bench/fiber_bench.cc). The bound on warm stacks caps what an
// idle pool holds after a burst: at most `max_warm` stacks' touched pages.
//
// Thread rules: Acquire and Release may be called from any thread, at the
// same time (a fiber may end on another thread than the one that started
// it); a mutex guards the free lists. The pool must outlive every stack it
// handed out, and all of them must have come back before it is destroyed.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace velport::http::internal {

// One stack, out on loan: its usable bytes are [bottom, bottom + size);
// stacks grow down, so a fiber starts at the top.
struct FiberStack {
  void* bottom = nullptr;
  std::size_t size = 0;
  void* top() const noexcept { return static_cast<char*>(bottom) + size; }
};

class FiberStackPool {
 public:
  // A handler's frames, the library's (Body::Read, Write, TLS) and a
  // std::regex or fmt call fit in a few tens of KiB; 256 KiB leaves room
  // for a 64 KiB local buffer on top of that and for recursion a few
  // thousand frames deep. It costs address space, not memory: ten thousand
  // parked handlers reserve 2.5 GiB of it and hold only what they touched.
  // A handler that needs more (deep recursion over client input, large
  // arrays on the stack) needs a pool with larger stacks, or a thread of
  // its own: past the end it faults on the guard, it does not grow.
  static constexpr std::size_t kDefaultStackSize = 256 * 1024;

  struct Options {
    // Usable bytes per stack, rounded up to whole pages; at least a page.
    std::size_t stack_size = kDefaultStackSize;
    // PROT_NONE bytes below each stack, rounded up to whole pages. A frame
    // larger than the guard can step over it (GCC without
    // -fstack-clash-protection probes nothing), so the default is 16
    // pages, not one: address space only, no memory.
    std::size_t guard_size = 64 * 1024;
    // Released stacks kept mapped for reuse; past this they are unmapped.
    // Address space only (and two kernel mappings each: vm.max_map_count,
    // 65530 by default, bounds stacks alive at once to about 32,000).
    std::size_t max_pooled = 256;
    // Of the pooled stacks, how many keep the pages their last fiber
    // touched. 0 gives every released stack's memory back at once. 16
    // covers the handlers a few loops park and resume in a steady state,
    // and idles at 4 MiB at worst (at 256 KiB stacks), typically 16 times
    // a handler's few touched pages.
    std::size_t max_warm = 16;
  };

  FiberStackPool() : FiberStackPool(Options{}) {}
  explicit FiberStackPool(Options options);
  ~FiberStackPool();
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;

  // A stack of stack_size() bytes, pooled if one is, else newly mapped.
  // Throws std::system_error when the kernel refuses the mapping.
  FiberStack Acquire();
  // Gives back a stack this pool handed out.
  void Release(FiberStack stack) noexcept;

  std::size_t stack_size() const noexcept { return stack_size_; }
  std::size_t guard_size() const noexcept { return guard_size_; }
  // Stacks mapped right now, on loan or pooled (for tests and benchmarks).
  std::size_t mapped() const;
  std::size_t pooled() const;

 private:
  void Unmap(void* bottom) noexcept;

  const std::size_t stack_size_;
  const std::size_t guard_size_;
  const std::size_t max_pooled_;
  const std::size_t max_warm_;

  mutable std::mutex mu_;
  // Bottoms of pooled stacks; each list is used last in, first out, so the
  // stack reused next is the one whose pages are most likely still cached.
  std::vector<void*> warm_;
  std::vector<void*> cold_;
  std::size_t mapped_ = 0;
};

}  // namespace velport::http::internal
