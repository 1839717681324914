#include "velport/http/internal/transport/tls_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "velport/base/error.h"

namespace velport::http::internal {

namespace {

// Bytes gathered from several buffers into one write: one TLS record.
constexpr size_t kGatherMax = 16 * 1024;

// OpenSSL's own socket BIO writes with write(): a peer gone raises SIGPIPE,
// which would end the program. This one sends with MSG_NOSIGNAL.
int SockWrite(BIO* b, const char* data, size_t len, size_t* written) {
  const int fd = static_cast<TlsTransport::Source*>(BIO_get_data(b))->fd;
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int SockRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* src = static_cast<TlsTransport::Source*>(BIO_get_data(b));
  const int fd = src->fd;
  BIO_clear_retry_flags(b);
  if (src->earlyOff < src->early.size()) {
    const size_t k = std::min(len, src->early.size() - src->earlyOff);
    std::memcpy(data, src->early.data() + src->earlyOff, k);
    src->earlyOff += k;
    if (src->earlyOff == src->early.size()) {
      std::string().swap(src->early);
      src->earlyOff = 0;
    }
    *got = k;
    src->shortRecv = false;
    return 1;
  }
  ssize_t n;
  do {
    n = ::recv(fd, data, len, 0);
  } while (n < 0 && errno == EINTR);
  src->shortRecv = n > 0 && static_cast<size_t>(n) < len;
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) errno = 0;  // the end, not a failure
  else if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
  return 0;
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velport socket");
    BIO_meth_set_write_ex(bm, SockWrite);
    BIO_meth_set_read_ex(bm, SockRead);
    BIO_meth_set_ctrl(bm, SockCtrl);
    BIO_meth_set_create(bm, SockCreate);
    return bm;
  }();
  return m;
}

}  // namespace

TlsTransport::TlsTransport(int fd, ssl_st* ssl, std::string early) noexcept
    : Transport(fd), source_{fd, std::move(early)}, ssl_(ssl) {
  if (BIO* bio = BIO_new(SocketMethod())) {
    BIO_set_data(bio, &source_);
    SSL_set_bio(ssl_, bio, bio);
  }
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One recv takes as many records as its buffer holds, instead of one
  // for each record's header and another for its body.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

void TlsTransport::ClearErrors() noexcept {
  // SSL_get_error needs the thread's queue empty before the call, and this
  // transport leaves nothing in it; other code on the thread (a handler)
  // may have. Clearing walks and frees every slot of the queue, several
  // times the cost of looking whether there is anything.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

IoResult TlsTransport::Result(int ret, size_t n) noexcept {
  if (ret == 1) return {n, IoStatus::Ok, 0};
  const int saved = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {0, IoStatus::WantRead, 0};
    case SSL_ERROR_WANT_WRITE:
      return {0, IoStatus::WantWrite, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {0, IoStatus::Eof, 0};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved == 0) return {0, IoStatus::Eof, 0};
      return {0, IoStatus::Failed, saved};
    default: {
      // A peer that closes without close_notify reads as the end.
      const unsigned long e = ERR_peek_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {0, IoStatus::Eof, 0};
      }
      return {0, IoStatus::Failed, 0};
    }
  }
}

IoResult TlsTransport::Handshake(std::string& reason) noexcept {
  ERR_clear_error();
  errno = 0;
  IoResult r = Result(SSL_do_handshake(ssl_), 0);
  if (r.status == IoStatus::Eof) {
    reason = "EOF";
    r.status = IoStatus::Failed;
  } else if (r.status == IoStatus::Failed) {
    if (r.err != 0) {
      reason = ErrnoText(r.err);
    } else {
      const unsigned long e = ERR_get_error();
      const char* text = e ? ERR_reason_error_string(e) : nullptr;
      reason = text ? text : "handshake failure";
    }
    ERR_clear_error();
  }
  return r;
}

IoResult TlsTransport::Read(char* buf, size_t n) noexcept {
  if (n == 0) return {};
  ClearErrors();
  errno = 0;
  size_t got = 0;
  const int ret = SSL_read_ex(ssl_, buf, n, &got);
  IoResult r = Result(ret, got);
  if (r.status == IoStatus::Failed) ERR_clear_error();
  lastReadBlocked_ = r.status == IoStatus::WantRead;
  return r;
}

IoResult TlsTransport::Write(const iovec* iov, int count) noexcept {
  const void* data = iov[0].iov_base;
  size_t len = iov[0].iov_len;
  if (count > 1 && len < kGatherMax) {
    gather_.clear();
    for (int i = 0; i < count && gather_.size() < kGatherMax; ++i)
      gather_.append(static_cast<const char*>(iov[i].iov_base),
                     std::min(iov[i].iov_len, kGatherMax - gather_.size()));
    data = gather_.data();
    len = gather_.size();
  }
  if (len == 0) return {};
  ClearErrors();
  errno = 0;
  size_t put = 0;
  const int ret = SSL_write_ex(ssl_, data, len, &put);
  IoResult r = Result(ret, put);
  if (r.status == IoStatus::Failed) ERR_clear_error();
  if (r.status == IoStatus::Eof) r = {0, IoStatus::Failed, EPIPE};
  return r;
}

void TlsTransport::KeepBuffers(bool keep) noexcept {
  if (keep) SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  else SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

bool TlsTransport::ReleaseBuffers() noexcept { return SSL_free_buffers(ssl_) == 1; }

bool TlsTransport::Drained() const noexcept {
  return !lastReadBlocked_ && source_.shortRecv && SSL_has_pending(ssl_) == 0;
}

bool TlsTransport::MayHaveMore() const noexcept { return !lastReadBlocked_ || SSL_pending(ssl_) > 0; }

void TlsTransport::ShutdownSend() noexcept {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace velport::http::internal
