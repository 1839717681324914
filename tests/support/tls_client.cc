/*
 * Opens a TLS connection to a loopback port and trades one request for everything the server sends
 * back. The constructor goes from TCP connect through optional plain bytes to the handshake, and
 * ok_ takes the handshake's result. Exchange then writes, reads until the stream ends or a receive
 * times out, and appends TLS errors to the text it returns.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace velport::testing {

TlsConnection::TlsConnection(int port, const std::vector<std::string>& alpn, std::chrono::seconds recvTimeout,
                             const std::string& before, const TlsClientOptions& options) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx_, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  // Set before the handshake, so the limit applies to each receive there as well as in Exchange.
  timeval tv{static_cast<time_t>(recvTimeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // These bytes go out in the clear, ahead of the first TLS record.
  if (!before.empty() && ::send(fd_, before.data(), before.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(before.size()))
    return;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
  // The wire form: each name after its length byte.
  std::string wire;
  // "h2" and "http/1.1" give 3 + 9 = 12 bytes, the first of them 2.
  for (const std::string& p : alpn) wire += std::string(1, static_cast<char>(p.size())) + p;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  ok_ = SSL_connect(ssl_) == 1;
}

TlsConnection::~TlsConnection() {
  if (ssl_) SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open.
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsConnection::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string TlsConnection::PeerCommonName() const {
  // The certificate is borrowed from ssl_ and must not be freed here.
  X509* peer = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (!peer) return {};
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) < 0) return {};
  return cn;
}

std::string TlsConnection::Exchange(const std::string& request) {
  std::string in;
  if (!ssl_) return in;
  // The error queue belongs to the thread, so entries from earlier calls would distort
  // SSL_get_error and show up in the result.
  ERR_clear_error();
  bool failed = SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0;
  char buf[16384];
  while (!failed) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      // A close notification or a receive timeout also ends the loop, but does not count as a
      // failure. With TLS 1.3 a server can refuse the client's certificate after SSL_connect has
      // succeeded, and that alert surfaces here.
      failed = SSL_get_error(ssl_, n) == SSL_ERROR_SSL;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  if (failed) {
    in += "\nTLS error:";
    while (const unsigned long e = ERR_get_error()) {
      const char* r = ERR_reason_error_string(e);
      in += " ";
      in += r ? r : "?";
    }
  }
  return in;
}

}  // namespace velport::testing
