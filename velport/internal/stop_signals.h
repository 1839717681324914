// StopSignals: SIGTERM and SIGINT, and SIGHUP (which asks for a reload,
// not a stop), taken for one scope and read from a descriptor instead of
// being delivered.
//
// Threads: make it on the thread that later starts the service's threads,
// before it starts them: the signals are blocked in that thread, and
// threads inherit the mask they start with, so none of them can take a
// signal meant for the descriptor. Threads that already run keep their
// mask; one of them that does not block the signals may still receive
// them. Fd and Take on the owning thread; destroy it there as well.
#pragma once

#include <signal.h>

#include <memory>

#include "velport/base/result.h"

namespace velport::internal {

class StopSignals {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and opens a signalfd
  // for them. On failure the mask is as it was.
  static Result<std::unique_ptr<StopSignals>> Open();
  // Reads and drops the signals still pending, so that none reaches the
  // caller's own handling later, closes the descriptor and puts the
  // calling thread's mask back as it was.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable while a signal is pending; for poll.
  int Fd() const noexcept { return fd_; }
  // The signal number of one pending signal, 0 if none is pending.
  int Take() noexcept;

 private:
  StopSignals(int fd, const sigset_t& old) noexcept : fd_(fd), old_(old) {}
  int fd_;
  sigset_t old_;
};

}  // namespace velport::internal
