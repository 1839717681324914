// ServerOptions: how a Server schedules its work, fixed before it serves.
//
// Threads: a plain value. A Server copies it when it is made; changing the
// caller's copy afterwards changes nothing.
#pragma once

#include <chrono>

namespace velport::http {

struct ServerOptions {
  // Event loops; 0 or less: one per processor the process may run on (its
  // CPU affinity). A loop starts with the first connection it gets.
  int Threads = 0;

  // A handler that has run this long on its loop's thread is left to that
  // thread while another thread takes the loop over, so the loop's other
  // connections wait at most about this long for a blocked handler. A
  // handler that waits on the library itself (a body read with nothing
  // buffered, a write the client is not taking) hands its loop over at
  // once, before it blocks.
  std::chrono::microseconds HandoffAfter{1000};

  // Handlers that may be blocked (handed off) at once. At the limit no
  // loop can be handed over: a loop whose handler blocks then holds its
  // connections until some blocked handler returns; new requests wait,
  // none is refused. The default lets a service block on a database or an
  // upstream for hundreds of requests at once while the thread stacks stay
  // a few tens of MiB of touched memory.
  int MaxBlockedHandlers = 256;
};

}  // namespace velport::http
