// A child process for end-to-end tests: started with arguments (and extra
// environment), its standard error captured line by line, ended by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velport::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; `env` entries ("K=V") are added to the
  // current environment; `passFds` are handed down as descriptors 3, 4, ...
  // the way a service manager passes activated sockets. The entry
  // "LISTEN_PID=self" is set to the child's own process id.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::vector<int> passFds = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard error (without its newline), or nullopt if
  // none comes within `timeout` or the stream ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything written to standard error until the stream ends (or timeout).
  std::string ReadAll(std::chrono::milliseconds timeout);
  // The exit status once the child has exited (nullopt on timeout);
  // -signal when killed by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buffered_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace velport::testing
