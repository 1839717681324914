/*
 * Finds an accepted socket's family, sets the TCP option where it applies and records the peer's
 * address as text, leaving the defaults in place for whatever a failed lookup could not supply.
 */
#include "velport/http/internal/transport/accepted_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "velport/net/sockaddr.h"

namespace velport::http::internal {

AcceptedSocket PrepareAccepted(int fd) {
  AcceptedSocket s;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) s.family = ss.ss_family;
  if (s.family == AF_UNIX) {
    s.peer = "@";
    return s;
  }
  if (s.family == AF_INET || s.family == AF_INET6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // getsockname overwrote len with the local address's size, so the full buffer size is restored.
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    s.peer = net::SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
  return s;
}

}  // namespace velport::http::internal
