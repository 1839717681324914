// A listening TCP socket on 127.0.0.1 with a port chosen by the system, for
// tests that hand a socket to a child process as an activated one would be.
#pragma once

namespace velport::testing {

struct LoopbackListener {
  // Aborts the test program if the socket cannot be made: nothing would work.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Gives up ownership: the caller closes the descriptor.
  int Release();

  int fd = -1;
  int port = 0;
};

}  // namespace velport::testing
