/*
 * Receives a service's notifications on a datagram socket in a new temporary directory. The
 * constructor returns early on failure with fd_ still -1, which makes Next return nullopt at once
 * and Await return false. Await calls Next repeatedly against one deadline.
 */
#include "support/notify_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velport::testing {

NotifyReceiver::NotifyReceiver() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velport-notify.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return;
  // Stored as soon as the directory exists, so the destructor removes it even when a later step
  // fails.
  dir_ = templ;
  path_ = dir_ + "/notify";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the terminating null, so a path of exactly its size is already too
  // long.
  if (path_.size() >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::optional<std::string> NotifyReceiver::Next(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool NotifyReceiver::Await(const std::string& state, std::chrono::milliseconds timeout,
                           std::vector<std::string>* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left shrinks with each datagram, so a stream of other states can't extend the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto got = Next(left);
    if (!got) return false;
    seen->push_back(*got);
    if (*got == state) return true;
  }
}

}  // namespace velport::testing
