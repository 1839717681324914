// The standard logger: every message goes out whole, in one write as a rule
// (a short write is finished by another), under a lock, so messages from
// different threads never interleave. Each is prefixed with the local date
// and time ("2026/12/22 14:03:07 "). A newline is added when the message
// lacks one; a line feed inside a message starts a line without a prefix.
// Logging cannot fail: a write the system refuses is dropped, since there
// is nowhere left to report it. Every function is safe from any thread.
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

  // Writes to descriptor `fd` (standard error for the standard logger). The
  // descriptor stays the caller's: the logger never closes it.
  explicit Logger(int fd = 2);

  // Writes `message` as one line (or several, see above) with the prefix.
  void Print(std::string_view message);
  // The same without the prefix: for lines that carry their own time and
  // must stay exactly as formatted (JSON access lines).
  void PrintBare(std::string_view message);

  // Replaces the output; an empty sink restores writing to the descriptor.
  // Meant for tests. A message goes wholly to the old or to the new output.
  // The sink runs under the logger's lock, so it must not log through the
  // same logger.
  void SetSink(Sink sink);

 private:
  // Adds the final newline if missing and writes `line` whole.
  void Emit(std::string line);

  std::mutex mu_;
  int fd_;
  Sink sink_;
};

// The process-wide standard logger (standard error). Never destroyed, so
// threads that outlive main may still log.
Logger& StdLogger();

// Formats with {fmt} syntax (checked at compile time) and prints the result
// to the standard logger: Logf("listening on {}", addr).
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  StdLogger().Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velport
