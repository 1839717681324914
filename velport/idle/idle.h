// Idle tracking for servers that may end themselves once nobody uses them.
//
// An Idler watches activity: every Tick records "now"; once more than the
// timeout has passed since the latest tick, the channel from Chan() is
// closed, once and for good. A tick costs one clock read and one atomic
// store, so it is cheap enough for every request.
#pragma once

#include <chrono>
#include <memory>

#include "velport/base/chan.h"
#include "velport/http/handler.h"

namespace velport::idle {

class Idler {
 public:
  virtual ~Idler() = default;
  // Closed (never sent on) when the tracker has gone idle.
  virtual velport::Chan<Empty> Chan() = 0;
  // Enter/Exit bracket work that must hold the tracker off while it runs
  // (a long job that is not a request): the tracker cannot go idle between
  // an Enter and its Exit, and the timeout runs again from the Exit. Calls
  // nest; the serving path never makes them.
  virtual void Enter() = 0;
  virtual void Exit() = 0;
  // Records activity at the current time. Any thread, any time; after the
  // tracker has gone idle it changes nothing.
  virtual void Tick() = 0;
  // Blocks until the tracker has gone idle.
  virtual void Wait() = 0;
};

using IdlerPtr = std::shared_ptr<Idler>;

// A new tracker, ticked once, whose monitor runs on a thread of its own
// until the tracker goes idle. A zero or negative timeout goes idle at once.
IdlerPtr CreateIdler(std::chrono::nanoseconds timeout);

// A handler that ticks `i` at the start of every request and then passes
// it to `h` (null: the default router).
http::HandlerPtr WrapIdlerHandler(IdlerPtr i, http::HandlerPtr h);

}  // namespace velport::idle
