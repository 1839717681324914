#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "velport/net/listener.h"
#include "velport/net/sockaddr.h"

namespace velport::net {

Result<ListenerPtr> ListenUnix(std::string_view path) {
  const auto fail = [&](const char* step, int errnum, int fd) {
    if (fd >= 0) ::close(fd);
    return Result<ListenerPtr>{nullptr, OpError("listen", "unix", path, Error::Syscall(step, errnum))};
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno, -1);

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path.front() == '@';
  // A file path needs room for its terminating zero byte (107 bytes at
  // most); an abstract name is counted exactly, its "@" becoming the
  // leading zero byte (108 at most). The empty path would autobind.
  const size_t room = abstract ? sizeof sun.sun_path : sizeof sun.sun_path - 1;
  if (path.empty() || path.size() > room) return fail("bind", EINVAL, fd);
  std::memcpy(sun.sun_path, path.data(), path.size());
  socklen_t len = sizeof sun;
  if (abstract) {
    sun.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), len) != 0) return fail("bind", errno, fd);
  if (::listen(fd, ListenBacklog()) != 0) {
    const int e = errno;
    if (!abstract) (void)::unlink(std::string(path).c_str());
    return fail("listen", e, fd);
  }
  return {std::make_shared<Listener>(fd, "unix", std::string(path), abstract ? std::string() : std::string(path)),
          {}};
}

}  // namespace velport::net
