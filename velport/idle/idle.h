// Idle tracking for servers that may end themselves once nobody uses them.
//
// An Idler watches activity: every Tick records "now"; once more than the
// timeout has passed since the latest tick, the channel from Chan() is
// closed, once and for good. A tick costs one clock read and one atomic
// store, so it is cheap enough for every request. The clock is monotonic:
// setting the wall clock moves no deadline. Nothing here fails.
//
// Threads: every operation may be called from any thread at any time, also
// after the tracker has gone idle. The monitor runs on a thread of its own
// and keeps the tracker alive until it has gone idle; there is no stopping
// it sooner, so a long timeout keeps that thread for as long.
#pragma once

#include <chrono>
#include <memory>

#include "velport/base/chan.h"
#include "velport/http/handler.h"

namespace velport::idle {

// The idle-tracking interface; CreateIdler makes the one implementation.
class Idler {
 public:
  virtual ~Idler() = default;
  // Closed (never sent on) when the tracker has gone idle. Every call
  // returns the same channel.
  virtual velport::Chan<Empty> Chan() = 0;
  // Enter/Exit bracket work that must hold the tracker off while it runs
  // (a long job that is not a request): the tracker cannot go idle between
  // an Enter and its Exit, and the timeout runs again from the Exit. Calls
  // nest; each Exit must match an earlier Enter. An Enter once the tracker
  // has gone idle cannot undo that. The serving path never makes these
  // calls.
  virtual void Enter() = 0;
  virtual void Exit() = 0;
  // Records activity at the current time. Any thread, any time; after the
  // tracker has gone idle it changes nothing.
  virtual void Tick() = 0;
  // Blocks until the tracker has gone idle; returns at once after that.
  virtual void Wait() = 0;
};

// Trackers are shared: the server context, the wrapping handler and the
// monitor each hold one.
using IdlerPtr = std::shared_ptr<Idler>;

// A new tracker, ticked once, whose monitor runs on a thread of its own
// until the tracker goes idle. A zero or negative timeout goes idle at once.
IdlerPtr CreateIdler(std::chrono::nanoseconds timeout);

// A handler that ticks `i` (not null) at the start of every request and
// then passes it to `h` (null: the default router); nothing happens after
// `h` returns, so a long request does not count as activity past its start.
// Requests the server answers itself never reach it and so do not tick.
http::HandlerPtr WrapIdlerHandler(IdlerPtr i, http::HandlerPtr h);

}  // namespace velport::idle
