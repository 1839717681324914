// sendfile has no MSG_NOSIGNAL: writing to a peer that is gone raises
// SIGPIPE, whose default action ends the whole program. The library's own
// threads block it for good; a call from any other thread blocks it for
// the call only. Either way the signal a failed write raised is dropped,
// and the caller sees EPIPE.
#pragma once

#include <signal.h>

namespace velport::http::internal {

// For a thread of the library's own, at its start.
void BlockSigpipe() noexcept;

// Around one write that may raise SIGPIPE.
class SigpipeScope {
 public:
  SigpipeScope() noexcept;
  ~SigpipeScope();
  SigpipeScope(const SigpipeScope&) = delete;
  SigpipeScope& operator=(const SigpipeScope&) = delete;

  // After the write failed with `err`: a SIGPIPE it raised is dropped.
  void Failed(int err) noexcept;

 private:
  bool restore_ = false;   // the mask is ours for this call only
  bool wasPending_ = false;  // one was pending before: not ours to drop
  sigset_t old_;
};

}  // namespace velport::http::internal
