#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velport::testing {

TlsConnection::TlsConnection(int port, const std::vector<std::string>& alpn, std::chrono::seconds recvTimeout,
                             const std::string& before) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  timeval tv{static_cast<time_t>(recvTimeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!before.empty() && ::send(fd_, before.data(), before.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(before.size()))
    return;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The wire form: each name after its length byte.
  std::string wire;
  for (const std::string& p : alpn) wire += std::string(1, static_cast<char>(p.size())) + p;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  ok_ = SSL_connect(ssl_) == 1;
}

TlsConnection::~TlsConnection() {
  if (ssl_) SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsConnection::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace velport::testing
