// The TakenConn a handler gets when it takes its connection over
// (velport/http/taken_conn.h): the connection's transport and the bytes
// read past the request, with the descriptor now watched for it alone.
//
// Readiness comes from the connection's loop, which wakes the waits (a
// parked handler resumes; a thread elsewhere is notified). When the loop
// lets go of it (the server's teardown), waits fall back to polling the
// descriptor on their own thread.
#pragma once

#include <memory>
#include <string>

#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/transport/transport.h"
#include "velport/http/taken_conn.h"

namespace velport::http::internal {

// `t`'s descriptor is watched by `loop` (for the connection until now);
// the watch moves to the taken connection on the loop's thread: now when
// `onLoop` (the caller is the loop's runner), else by a post. Until it has
// moved, the waits find out by themselves (a wake-up when it moves).
std::unique_ptr<TakenConn> MakeTakenConn(EventLoop& loop, bool onLoop, std::unique_ptr<Transport> t,
                                         std::string buffered, std::string remote);

}  // namespace velport::http::internal
