/*
 * Turns two environment strings into an optional timeout; ParseWatchdog works on its arguments
 * alone, and WatchdogTimeout supplies the real values.
 */
#include "velport/internal/watchdog.h"

#include <unistd.h>

#include <string>

#include "velport/base/values.h"
#include "velport/env.h"

namespace velport::internal {

std::optional<std::chrono::microseconds> ParseWatchdog(std::optional<std::string_view> usec,
                                                       std::optional<std::string_view> pid, pid_t self) {
  if (!usec) return std::nullopt;
  auto [us, usErr] = ParseInt(*usec);
  if (usErr || us <= 0) return std::nullopt;
  // An unset pid skips this check: usec "30000000" alone gives 30 s, but with pid "12" and self 13
  // the result is nullopt.
  if (pid) {
    auto [p, pidErr] = ParseInt(*pid);
    if (pidErr || p != self) return std::nullopt;
  }
  return std::chrono::microseconds(us);
}

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  const std::optional<std::string> usec = Getenv("WATCHDOG_USEC");
  const std::optional<std::string> pid = Getenv("WATCHDOG_PID");
  return ParseWatchdog(usec ? std::optional<std::string_view>(*usec) : std::nullopt,
                       pid ? std::optional<std::string_view>(*pid) : std::nullopt, ::getpid());
}

}  // namespace velport::internal
