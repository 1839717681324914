// The server's own messages: to ServerOptions::ErrorLog, or the standard
// logger. Messages that a client can cause once per connection (a failed
// TLS handshake, a failing accept) go through a RateLimit, so that a flood
// of bad connections cannot flood the log. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velport::http::internal {

class ServerLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ServerLog(Sink sink = {}) : sink_(std::move(sink)) {}

  void Print(std::string_view message) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
};

// At most kPerSecond messages a second pass; the ones left out are counted
// and reported with the next that passes.
class RateLimit {
 public:
  static constexpr int kPerSecond = 5;
  // Whether a message may go out now; `leftOut` is then the number left out
  // since the last one that went.
  bool Allow(uint64_t& leftOut);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  int inWindow_ = 0;
  uint64_t leftOut_ = 0;
};

// Prints `message` through `log` when `limit` allows it, after a line
// saying how many like it were left out.
void PrintLimited(const ServerLog& log, RateLimit& limit, std::string_view message);

}  // namespace velport::http::internal
