/*
 * Moves a connection's bytes over a non-blocking socket and turns the outcome of each system call
 * into an IoResult. Interrupted calls are retried in place; a call that would block comes back as
 * WantRead or WantWrite, which WaitIo and WaitIoFor accept. Reads drain givenBack_ before the
 * socket, and lastReadFull_ remembers whether the socket may still hold something, which
 * MayHaveMore and Drained rely on. Close and Detach both leave fd_ at -1, so the destructor's
 * Close then does nothing.
 */
#include "velport/http/internal/transport/transport.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "velport/base/error.h"
#include "velport/http/internal/transport/sigpipe.h"

namespace velport::http::internal {

Transport::~Transport() { Close(); }

// Both members are emptied before use, so a callback that calls Close again finds nothing left to
// do. The callback runs after the descriptor is closed.
void Transport::Close() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  if (onClose_) std::exchange(onClose_, nullptr)();
}

Transport::Detached Transport::Detach() noexcept {
  Detached d{std::exchange(fd_, -1), std::exchange(onClose_, nullptr)};
  return d;
}

// With "cd" still unread, giving back "ab" leaves "abcd" for the next reads.
void PlainTransport::Unread(std::string bytes) {
  if (bytes.empty()) return;
  // Before what was given back earlier and not read yet.
  bytes += TakeUnread();
  givenBack_ = std::make_unique<GivenBack>();
  givenBack_->bytes = std::move(bytes);
}

std::string PlainTransport::TakeUnread() {
  if (!givenBack_) return {};
  std::unique_ptr<GivenBack> g = std::move(givenBack_);
  g->bytes.erase(0, g->off);
  return std::move(g->bytes);
}

IoResult PlainTransport::Read(char* buf, size_t n) noexcept {
  if (!givenBack_ || n == 0) return Recv(buf, n);
  // What was given back first; then the socket's, in the same call, since
  // their readiness event has already come.
  GivenBack& g = *givenBack_;
  const size_t k = std::min(n, g.bytes.size() - g.off);
  std::memcpy(buf, g.bytes.data() + g.off, k);
  g.off += k;
  if (g.off == g.bytes.size()) givenBack_.reset();
  // The socket has not been tried yet, so the reader must come back before it waits.
  if (k == n) {
    lastReadFull_ = true;
    return {k, IoStatus::Ok, 0};
  }
  // With n = 10 and 4 bytes given back, this asks the socket for 6; if 6 arrive, the result is 10.
  const IoResult more = Recv(buf + k, n - k);
  if (more.status == IoStatus::Ok) return {k + more.n, IoStatus::Ok, 0};
  // The end or a failure shows on the next read, after these bytes.
  lastReadFull_ = more.status != IoStatus::WantRead;
  return {k, IoStatus::Ok, 0};
}

IoResult PlainTransport::Recv(char* buf, size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) {
      lastReadFull_ = static_cast<size_t>(got) == n;
      return {static_cast<size_t>(got), IoStatus::Ok, 0};
    }
    lastReadFull_ = false;
    // A zero-length recv also returns 0, which must not pass for the peer's end.
    if (got == 0) return {0, n == 0 ? IoStatus::Ok : IoStatus::Eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::WantRead, 0};
    return {0, IoStatus::Failed, errno};
  }
}

IoResult PlainTransport::Write(const iovec* iov, int count) noexcept {
  for (;;) {
    ssize_t n;
    if (count == 1) {
      // One buffer: a plain send, no vector for the kernel to copy in.
      n = ::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    }
    if (n >= 0) return {static_cast<size_t>(n), IoStatus::Ok, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::WantWrite, 0};
    return {0, IoStatus::Failed, errno};
  }
}

void PlainTransport::ShutdownSend() noexcept { ::shutdown(fd_, SHUT_WR); }

IoResult Transport::SendFile(int, int64_t&, size_t) noexcept { return {0, IoStatus::Failed, ENOSYS}; }

IoResult PlainTransport::SendFile(int in, int64_t& offset, size_t n) noexcept {
  SigpipeScope quiet;
  for (;;) {
    // sendfile advances this copy, so the caller's offset moves only when bytes went out.
    off_t off = static_cast<off_t>(offset);
    const ssize_t got = ::sendfile(fd_, in, &off, n);
    if (got > 0) {
      offset = off;
      return {static_cast<size_t>(got), IoStatus::Ok, 0};
    }
    if (got == 0) return {0, IoStatus::Eof, 0};  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::WantWrite, 0};
    // Saved first, since the calls after it may change errno.
    const int err = errno;
    quiet.Failed(err);
    return {0, IoStatus::Failed, err};
  }
}

void WaitIo(int fd, IoStatus status) noexcept {
  pollfd p{fd, static_cast<short>(status == IoStatus::WantWrite ? POLLOUT : POLLIN), 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WaitIoFor(int fd, IoStatus status, std::chrono::milliseconds limit) noexcept {
  pollfd p{fd, static_cast<short>(status == IoStatus::WantWrite ? POLLOUT : POLLIN), 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of giving up early. Measuring against a fixed
    // deadline keeps signals from extending the wait, and the clamp to 0 matters because poll
    // takes a negative timeout as endless.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    // A failed poll counts as ready, leaving the caller's next I/O call to report the error.
    if (errno != EINTR) return true;
  }
}


}  // namespace velport::http::internal
