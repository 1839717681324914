#include "velport/net/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "velport/net/sockaddr.h"

namespace velport::net {

const Error& ErrClosed() {
  static const Error err = Error::New("use of closed network connection");
  return err;
}

Error OpError(std::string_view op, std::string_view network, std::string_view addr, Error cause) {
  std::string msg(op);
  msg += ' ';
  msg += network;
  if (!addr.empty()) {
    msg += ' ';
    msg += addr;
  }
  msg += ": ";
  msg += cause.Message();
  return Error::Wrap(std::move(msg), std::move(cause));
}

int ListenBacklog() {
  static const int backlog = [] {
    int n = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(f, "%d", &n) != 1) n = 0;
      std::fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
  }();
  return backlog;
}

Listener::Listener(int fd, std::string network, std::string addr, std::string unlinkPath)
    : fd_(fd), network_(std::move(network)), addr_(std::move(addr)), unlinkPath_(std::move(unlinkPath)) {}

Listener::~Listener() {
  if (Fd() >= 0) (void)Close();
}

Result<int> Listener::Accept() {
  const int fd = Fd();
  if (fd < 0) return {-1, OpError("accept", network_, addr_, ErrClosed())};
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) return {conn, {}};
    if (errno == EINTR) continue;
    return {-1, OpError("accept", network_, addr_, Error::Syscall("accept", errno))};
  }
}

Error Listener::Close() {
  // The exchange makes exactly one caller the closer, whatever the threads.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return OpError("close", network_, addr_, ErrClosed());
  // Remove the file before closing, so no client finds a path that leads
  // to a socket nobody listens on any more. A failed removal is not ours
  // to report: the file may be gone or belong to someone else by now.
  if (!unlinkPath_.empty()) (void)::unlink(unlinkPath_.c_str());
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (::close(fd) != 0) return OpError("close", network_, addr_, Error::Syscall("close", errno));
  return {};
}

}  // namespace velport::net
