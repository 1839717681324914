/*
 * Turns three blocked signals into readable data on a descriptor. Open blocks them before creating
 * the signalfd, since an unblocked one could still be delivered the usual way. The destructor
 * empties the descriptor through Take before restoring the mask, because unblocking would deliver
 * whatever is still pending.
 */
#include "velport/internal/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace velport::internal {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Open() {
  const sigset_t set = stopSet();
  sigset_t old;
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0) return {nullptr, Error::Syscall("sigprocmask", rc)};
  // Non-blocking: the owner polls, and draining must stop at "none left".
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {nullptr, Error::Syscall("signalfd", err)};
  }
  return {std::unique_ptr<StopSignals>(new StopSignals(fd, old)), Error()};
}

StopSignals::~StopSignals() {
  while (Take() != 0) {
  }
  ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int StopSignals::Take() noexcept {
  signalfd_siginfo info{};
  for (;;) {
    // Without a pending signal the read fails with EAGAIN and gives 0, which also ends the
    // destructor's loop; only EINTR is retried.
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace velport::internal
