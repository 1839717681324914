// Whether the service manager watches this process: WATCHDOG_USEC is the
// time within which it wants the next "WATCHDOG=1", and WATCHDOG_PID, when
// it is set, names the process meant (a child that inherited the variables
// must not answer for its parent).
//
// Threads: any thread; the environment is read through env.h's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace velport::internal {

// The watchdog timeout from the two variables' values (nullopt: unset), for
// the process `self`; nullopt when there is no watchdog for it: no or an
// unreadable or non-positive timeout, or a WATCHDOG_PID that is unreadable
// or another process's.
std::optional<std::chrono::microseconds> ParseWatchdog(std::optional<std::string_view> usec,
                                                       std::optional<std::string_view> pid, pid_t self);

// ParseWatchdog of this process's environment and id.
std::optional<std::chrono::microseconds> WatchdogTimeout();

}  // namespace velport::internal
