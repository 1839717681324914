#include "velport/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "velport/base/print.h"
#include "velport/env.h"

namespace velport {
namespace {

Error socketError(const std::string& addr, std::string_view op, int errnum) {
  Error sys = Error::Syscall(op, errnum);
  return Error::Wrap(fmt::format("notify unixgram {}: {}", addr, sys.Message()), sys);
}

}  // namespace

Error Notify(std::string_view state) {
  const std::string addr = internal::Getenv("NOTIFY_SOCKET").value_or("");
  if (addr.empty()) return {};

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path keeps its terminating NUL inside the address; an abstract name
  // is exactly its bytes after the leading NUL that replaces '@'.
  const bool abstract = addr[0] == '@';
  const size_t need = abstract ? addr.size() : addr.size() + 1;
  if ((!abstract && addr[0] != '/') || (abstract && addr.size() < 2) || need > sizeof sa.sun_path) {
    return Error::New("notify: unsupported NOTIFY_SOCKET address " + Quote(addr));
  }
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (abstract) sa.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + need);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError(addr, "socket", errno);
  const ssize_t n =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
  const int sendErr = errno;
  ::close(fd);
  // A datagram goes whole or not at all: there is no short send to retry.
  if (n < 0) return socketError(addr, "sendto", sendErr);
  return {};
}

Error NotifyReady() { return Notify("READY=1"); }

Error NotifyStopping() { return Notify("STOPPING=1"); }

}  // namespace velport
