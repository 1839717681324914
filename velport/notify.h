// Readiness and stopping notifications to the service manager.
//
// A unit of Type=notify waits for "READY=1" before it counts the service as
// started, and "STOPPING=1" tells it that the service is on its way out.
// velport never sends these by itself: a program opts in by calling these
// functions, typically NotifyReady() once Serve has returned a context and
// NotifyStopping() before Shutdown or when Done has delivered.
//
//   auto [ctx, err] = velport::Serve("sysd?name=web");
//   if (err) return 1;
//   (void)velport::NotifyReady();
//
// The manager's socket is read from NOTIFY_SOCKET on every call (nothing is
// cached, and the variable is left in place): an absolute path, or "@name"
// for Linux's abstract namespace. When NOTIFY_SOCKET is unset or empty
// nothing is sent and the call succeeds, so the same program runs under a
// manager and without one.
//
// Threads: any thread may call these at any time. The variable is read
// under the lock through which velport itself reads and removes variables;
// a program that changes the environment from threads of its own must not
// do so while a call is running.
#pragma once

#include <string_view>

#include "velport/base/error.h"

namespace velport {

// Sends `state` ("READY=1", "STATUS=warming up", several assignments
// separated by newlines) as one datagram to NOTIFY_SOCKET. A failed socket
// call gives "notify unixgram /run/notify: sendto: connection refused",
// which wraps the system error; an address that is neither an absolute
// path nor "@name", or too long for a socket address, gives "notify:
// unsupported NOTIFY_SOCKET address" and the address quoted. Success when
// NOTIFY_SOCKET is unset or empty. The send blocks while the manager's
// socket has no room for another datagram; a failed send, EINTR included,
// is not retried.
Error Notify(std::string_view state);

// Notify("READY=1").
Error NotifyReady();

// Notify("STOPPING=1").
Error NotifyStopping();

}  // namespace velport
