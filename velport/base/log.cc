#include "velport/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velport {

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendPrefix(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(buf, n);
}

// One write(2) for the whole message as a rule; only an interrupted or
// short write makes a second one, for what is left.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) {}

void Logger::Print(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  AppendPrefix(line);
  line.append(message);
  Emit(std::move(line));
}

void Logger::PrintBare(std::string_view message) { Emit(std::string(message)); }

void Logger::Emit(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  if (sink_) {
    sink_(line);
  } else {
    WriteAll(fd_, line);
  }
}

void Logger::SetSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

Logger& StdLogger() {
  // Never destroyed: threads that outlive main may still log.
  static Logger* const logger = new Logger(2);
  return *logger;
}

}  // namespace velport
