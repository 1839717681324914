#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "velport/net/listener.h"
#include "velport/net/sockaddr.h"

namespace velport::net {

Result<ListenerPtr> FileListener(int fd, std::string_view name) {
  const auto fail = [&](Error cause) {
    return Result<ListenerPtr>{nullptr, Error::Wrap(fmt::format("file file+net {}: {}", name, cause.Message()), cause)};
  };
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(Error::Syscall("fcntl", errno));

  // The duplicate shares its status flags with `fd`; what fails after they
  // changed puts them back, so a refused descriptor is left as it was.
  const int oldFlags = ::fcntl(dup, F_GETFL);
  bool flagsChanged = false;
  const auto refuse = [&](Error cause) {
    if (flagsChanged) (void)::fcntl(dup, F_SETFL, oldFlags);
    ::close(dup);
    return fail(std::move(cause));
  };
  if (oldFlags < 0) return refuse(Error::Syscall("setnonblock", errno));
  if (!(oldFlags & O_NONBLOCK)) {
    if (::fcntl(dup, F_SETFL, oldFlags | O_NONBLOCK) != 0) return refuse(Error::Syscall("setnonblock", errno));
    flagsChanged = true;
  }

  int type = 0;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(dup, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0) return refuse(Error::Syscall("getsockopt", errno));

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  // An address that cannot be asked for counts as a foreign family.
  if (::getsockname(dup, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) local.ss_family = AF_UNSPEC;
  const std::string addr = SockaddrText(reinterpret_cast<sockaddr*>(&local), localLen);
  switch (local.ss_family) {
    case AF_INET:
    case AF_INET6:
      if (type != SOCK_STREAM) return refuse(Error::FromErrno(EINVAL));
      return {std::make_shared<Listener>(dup, "tcp", addr, std::string()), {}};
    case AF_UNIX:
      // The service manager owns the socket file: closing leaves it be.
      return {std::make_shared<Listener>(dup, "unix", addr, std::string()), {}};
    default:
      return refuse(Error::FromErrno(EPROTONOSUPPORT));
  }
}

}  // namespace velport::net
