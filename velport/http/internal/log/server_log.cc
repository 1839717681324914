/*
 * Hands messages to the sink or, when none is set, the standard logger, with a mutex-guarded
 * limiter for repeated ones.
 */
#include "velport/http/internal/log/server_log.h"

#include <utility>

#include "velport/base/log.h"

namespace velport::http::internal {

void ServerLog::Print(std::string_view message) const {
  if (sink_) {
    sink_(message);
  } else {
    StdLogger().Print(message);
  }
}

bool RateLimit::Allow(uint64_t& leftOut) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kPerSecond) {
    // Of eight calls in one window, three end here; the first call to pass in a later window hands
    // out 3 and zeroes the count.
    ++leftOut_;
    return false;
  }
  ++inWindow_;
  leftOut = std::exchange(leftOut_, 0);
  return true;
}

void PrintLimited(const ServerLog& log, RateLimit& limit, std::string_view message) {
  uint64_t leftOut = 0;
  if (!limit.Allow(leftOut)) return;
  if (leftOut > 0) log.Printf("http: {} similar messages left out", leftOut);
  log.Print(message);
}

}  // namespace velport::http::internal
