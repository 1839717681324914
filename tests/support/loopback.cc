/*
 * Binds and listens on a loopback socket and reads its port back; the destructor closes the
 * descriptor unless Release handed it over.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velport::testing {

LoopbackListener::LoopbackListener() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed sin_port makes bind pick a free port, which getsockname then writes into `a`.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  port = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd >= 0) close(fd);
}

int LoopbackListener::Release() {
  const int f = fd;
  fd = -1;
  return f;
}

}  // namespace velport::testing
