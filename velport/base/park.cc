#include "velport/base/park.h"

namespace velport {

namespace {
thread_local Parker* tParker = nullptr;
}  // namespace

// Out of line on purpose: a caller that parks in between must not keep
// the address of one thread's variable for the next.
Parker* CurrentParker() noexcept { return tParker; }

Parker* SwapCurrentParker(Parker* p) noexcept {
  Parker* old = tParker;
  tParker = p;
  return old;
}

}  // namespace velport
