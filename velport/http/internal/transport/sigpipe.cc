/*
 * Keeps SIGPIPE from a failed write away from the program by blocking it per thread and consuming
 * it while blocked. A thread that called BlockSigpipe makes SigpipeScope's constructor and
 * destructor do nothing to the mask, while Failed still drops the signal.
 */
#include "velport/http/internal/transport/sigpipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace velport::http::internal {

namespace {

thread_local bool tBlocked = false;

sigset_t PipeSet() noexcept {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

bool Pending() noexcept {
  sigset_t p;
  sigemptyset(&p);
  return sigpending(&p) == 0 && sigismember(&p, SIGPIPE) == 1;
}

}  // namespace

void BlockSigpipe() noexcept {
  const sigset_t s = PipeSet();
  tBlocked = pthread_sigmask(SIG_BLOCK, &s, nullptr) == 0;
}

SigpipeScope::SigpipeScope() noexcept {
  if (tBlocked) return;
  const sigset_t s = PipeSet();
  if (pthread_sigmask(SIG_BLOCK, &s, &old_) != 0) return;
  restore_ = true;
  // Already blocked by the caller, and one waiting: it is the caller's.
  wasPending_ = sigismember(&old_, SIGPIPE) == 1 && Pending();
}

void SigpipeScope::Failed(int err) noexcept {
  if (err != EPIPE || wasPending_) return;
  const sigset_t s = PipeSet();
  // A zero timeout only polls: with no SIGPIPE pending, the call fails with EAGAIN and the loop
  // ends.
  const timespec now{0, 0};
  while (sigtimedwait(&s, nullptr, &now) < 0 && errno == EINTR) {
  }
}

SigpipeScope::~SigpipeScope() {
  if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace velport::http::internal
