/*
 * Starts a program with its stderr on a pipe, then lets a test read that output, signal the child
 * and collect its exit status. ReadLine and ReadAll share buffered_ and eof_, so bytes read but
 * not returned by one are there for the other. Wait stores the result in status_, after which Kill
 * and the destructor leave the pid alone.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velport::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::vector<int> passFds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  // "LISTEN_PID=self" becomes the child's own id, filled in after fork.
  int selfPid = -1;
  for (auto& e : env) {
    if (e == "LISTEN_PID=self") {
      selfPid = static_cast<int>(envStore.size());
      // Room for the digits, reserved here because the child must not allocate between fork and
      // exec.
      envStore.push_back("LISTEN_PID=" + std::string(20, '\0'));
    } else {
      envStore.push_back(e);
    }
  }
  // Built once envStore is complete: these pointers go into its strings, and a later push_back
  // could move them.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStore) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Copies out of the way of 3, 4, ..., so that placing one never overwrites
  // another still to be placed; made before fork, since the child may only
  // make async-signal-safe calls.
  std::vector<int> high;
  for (int fd : passFds) high.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(fds[1], 2);
    if (selfPid >= 0) {
      char digits[20];
      int n = 0;
      // Digits come out lowest first, so pid 4711 is stored as 1, 1, 7, 4 and copied out
      // backwards.
      for (pid_t v = getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char* out = cenv[static_cast<size_t>(selfPid)] + std::strlen("LISTEN_PID=");
      while (n > 0) *out++ = digits[--n];
      *out = '\0';
    }
    for (size_t i = 0; i < high.size(); ++i) dup2(high[i], 3 + static_cast<int>(i));  // dup2 clears close-on-exec
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only if execve fails; Wait then returns 127.
    _exit(127);
  }
  // While the parent held the write end open, reading err_ would never reach end of file.
  close(fds[1]);
  for (int fd : high) close(fd);
  err_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (err_ >= 0) close(err_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // A last line without a newline isn't returned here; it stays in buffered_ for ReadAll.
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) eof_ = true;
    else buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) eof_ = true;
    else buffered_.append(buf, static_cast<size_t>(n));
  }
  std::string all = std::move(buffered_);
  buffered_.clear();
  return all;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit codes are returned as they are and signals as negative numbers: exit(3) gives 3,
      // death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // waitpid has no timeout of its own; a short sleep between looks is
    // bounded by the caller's deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill(int sig) {
  // Once the child has been reaped its pid may belong to another process, which must not be
  // signalled.
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

}  // namespace velport::testing
