// TlsTransport: TLS over a non-blocking socket with OpenSSL's own state
// machine, so that TLS connections wait through the loop's readiness
// events like plain ones. Records are read ahead, several to a recv; idle
// connections give OpenSSL's record buffers back (SSL_MODE_RELEASE_BUFFERS,
// or ReleaseBuffers for a connection that keeps them while busy).
#pragma once

#include <memory>
#include <string>

#include "velport/http/internal/transport/transport.h"

struct ssl_st;

namespace velport::http::internal {

class TlsTransport final : public Transport {
 public:
  // Takes `ssl` (made from the server's context) and the descriptor.
  // `early` are bytes of the stream an earlier stage read from it (past a
  // PROXY header, say): TLS reads them before the descriptor's.
  TlsTransport(int fd, ssl_st* ssl, std::string early = {}) noexcept;
  ~TlsTransport() override;

  // Goes on with the server side of the handshake: Ok once it is done.
  // On Failed, `reason` says why in OpenSSL's words ("http request",
  // "EOF").
  IoResult Handshake(std::string& reason) noexcept;
  ssl_st* Native() const noexcept { return ssl_; }
  // Keeps `state` (what made `ssl`'s context and its callbacks' data)
  // alive as long as the connection.
  void Keep(std::shared_ptr<const void> state) noexcept { keep_ = std::move(state); }
  // Set once the handshake is done.
  void SetTls(std::shared_ptr<const TlsState> info) noexcept { info_ = std::move(info); }
  std::shared_ptr<const TlsState> Tls() const noexcept override { return info_; }

  IoResult Read(char* buf, size_t n) noexcept override;
  IoResult Write(const iovec* iov, int count) noexcept override;
  bool MayHaveMore() const noexcept override;
  bool Drained() const noexcept override;
  void ShutdownSend() noexcept override;
  void KeepBuffers(bool keep) noexcept override;
  bool ReleaseBuffers() noexcept override;

  // What the socket BIO reads from: the early bytes, then the descriptor.
  struct Source {
    int fd;
    std::string early;
    size_t earlyOff = 0;
    // The last recv gave fewer bytes than asked for.
    bool shortRecv = false;
  };

 private:
  IoResult Result(int ret, size_t n) noexcept;
  // Empties the thread's error queue before an I/O call, if it is not.
  void ClearErrors() noexcept;

  Source source_;
  ssl_st* ssl_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<const TlsState> info_;
  bool lastReadBlocked_ = false;
  // Several small buffers go out as one record.
  std::string gather_;
};

}  // namespace velport::http::internal
