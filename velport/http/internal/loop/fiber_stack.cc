#include "velport/http/internal/loop/fiber_stack.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velport::http::internal {

namespace {

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t RoundToPages(std::size_t n) {
  const std::size_t page = PageSize();
  if (n == 0) return page;
  return (n + page - 1) / page * page;
}

}  // namespace

FiberStackPool::FiberStackPool(Options options)
    : stack_size_(RoundToPages(options.stack_size)),
      guard_size_(RoundToPages(options.guard_size)),
      max_pooled_(options.max_pooled),
      max_warm_(options.max_warm < options.max_pooled ? options.max_warm : options.max_pooled) {
  warm_.reserve(max_warm_);
}

FiberStackPool::~FiberStackPool() {
  for (void* bottom : warm_) Unmap(bottom);
  for (void* bottom : cold_) Unmap(bottom);
}

FiberStack FiberStackPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    std::vector<void*>* from = !warm_.empty() ? &warm_ : !cold_.empty() ? &cold_ : nullptr;
    if (from) {
      void* bottom = from->back();
      from->pop_back();
      return FiberStack{bottom, stack_size_};
    }
    ++mapped_;
  }
  // MAP_NORESERVE: a stack is mostly untouched, so it should not count
  // against overcommit as if it were used. MAP_STACK documents intent.
  void* base = mmap(nullptr, guard_size_ + stack_size_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED || mprotect(base, guard_size_, PROT_NONE) != 0) {
    const int err = errno;
    if (base != MAP_FAILED) munmap(base, guard_size_ + stack_size_);
    std::lock_guard lock(mu_);
    --mapped_;
    throw std::system_error(err, std::generic_category(), "mapping a fiber stack");
  }
  return FiberStack{static_cast<char*>(base) + guard_size_, stack_size_};
}

void FiberStackPool::Release(FiberStack stack) noexcept {
  // Frames that never returned (Boost's entry frame ends in a jump) leave
  // their poisoned red zones in AddressSanitizer's shadow, which outlives
  // even munmap: the next user of these addresses, pooled or newly mapped
  // here, must find them clean.
  ASAN_UNPOISON_MEMORY_REGION(stack.bottom, stack.size);
  std::unique_lock lock(mu_);
  if (warm_.size() < max_warm_) {
    warm_.push_back(stack.bottom);
    return;
  }
  if (cold_.size() + warm_.size() < max_pooled_) {
    lock.unlock();
    // The pages go back to the kernel; the mapping stays, and a later
    // touch is given a fresh zero page. Outside the lock: with resident
    // pages this interrupts the other cores that ran the stack.
    madvise(stack.bottom, stack.size, MADV_DONTNEED);
    lock.lock();
    if (cold_.size() + warm_.size() < max_pooled_) {  // others may have filled it meanwhile
      cold_.push_back(stack.bottom);
      return;
    }
  }
  --mapped_;
  lock.unlock();
  Unmap(stack.bottom);
}

void FiberStackPool::Unmap(void* bottom) noexcept {
  munmap(static_cast<char*>(bottom) - guard_size_, guard_size_ + stack_size_);
}

std::size_t FiberStackPool::mapped() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

std::size_t FiberStackPool::pooled() const {
  std::lock_guard lock(mu_);
  return warm_.size() + cold_.size();
}

}  // namespace velport::http::internal
