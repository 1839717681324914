// The standard logger: every message goes out whole, in one write, under a
// lock, prefixed with the local date and time ("2026/12/22 14:03:07 ").
// A newline is added when the message lacks one; a line feed inside a
// message starts a line without a prefix. Safe to call from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velport {

class Logger {
 public:
  // Receives each finished message (prefix and final newline included).
  using Sink = std::function<void(std::string_view)>;

  // Writes to descriptor `fd` (standard error for the standard logger).
  explicit Logger(int fd = 2);

  void Print(std::string_view message);

  // Replaces the output; an empty sink restores writing to the descriptor.
  // Meant for tests: call it while nothing else logs.
  void SetSink(Sink sink);

 private:
  std::mutex mu_;
  int fd_;
  Sink sink_;
};

// The process-wide standard logger (standard error).
Logger& StdLogger();

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  StdLogger().Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velport
