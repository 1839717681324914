// The client side of a TLS connection to a test server on 127.0.0.1, for
// clients that speak the bytes themselves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace velport::testing {

// What a client may add to its handshake.
struct TlsClientOptions {
  std::string serverName;  // sent as SNI when not empty
  std::string certFile;    // a client certificate chain (PEM) and its key
  std::string keyFile;
};

// Owns the socket, the SSL object and its context; frees them on
// destruction.
class TlsConnection {
 public:
  // Connects to 127.0.0.1:`port`, sets a receive timeout of `recvTimeout`
  // and completes a handshake offering the `alpn` protocols in order. The
  // certificate is not checked. ok() tells whether it all went through.
  // `before`: bytes sent on the socket ahead of the handshake (a PROXY
  // protocol header, say).
  TlsConnection(int port, const std::vector<std::string>& alpn, std::chrono::seconds recvTimeout,
                const std::string& before = "", const TlsClientOptions& options = {});
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool ok() const { return ok_; }
  // Null when the TCP connection failed.
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  // The protocol the server chose by ALPN; empty if none.
  std::string Alpn() const;
  // The common name of the certificate the server showed; empty if none.
  std::string PeerCommonName() const;
  // Sends `request` and reads until the server closes or the receive
  // timeout passes; on a TLS failure, OpenSSL's reasons ("tlsv13 alert
  // certificate required") are appended after "\nTLS error: ".
  std::string Exchange(const std::string& request);

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace velport::testing
