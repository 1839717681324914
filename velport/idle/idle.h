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
  // returns the same channel, receive-only: only the tracker closes it.
  virtual velport::RecvChan<Empty> Chan() = 0;
  // Enter/Exit bracket work that must hold the tracker off while it runs:
  // the tracker cannot go idle between an Enter and its Exit, and the
  // timeout runs again from the Exit. The idle wrapper brackets every
  // request this way; other long work (a job that is not a request) may
  // too. Calls nest; each Exit must match an earlier Enter. An Enter once
  // the tracker has gone idle cannot undo that. Each costs one atomic
  // add (Exit also a tick), no lock.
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
// until the tracker goes idle. Every zero or negative timeout, down to the
// most negative one, goes idle at the monitor's first look, right after
// the start, whatever Enter calls came first. While work is entered the
// monitor looks again once per timeout.
IdlerPtr CreateIdler(std::chrono::nanoseconds timeout);

// A handler that brackets every request with Enter and Exit on `i` (not
// null) around passing it to `h` (null: the default router): a request in
// progress holds the idle shutdown off, however long it streams, and the
// timeout runs from the end of the last request. Exit comes also when `h`
// throws. Requests the server answers itself never reach it and so do not
// count.
http::HandlerPtr WrapIdlerHandler(IdlerPtr i, http::HandlerPtr h);

}  // namespace velport::idle
