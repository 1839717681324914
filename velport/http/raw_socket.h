// RawSocket: a connected non-blocking stream socket with the synchronous
// read_some/write_some that Asio's composed operations (boost::asio::write)
// expect, waiting with poll() when the socket is not ready. Plain
// connections use it instead of an Asio socket so that the descriptor is
// not also registered with the io_context's reactor: their waits go
// through the loop's ReadinessSet.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace velport::http::internal {

class RawSocket {
 public:
  explicit RawSocket(int fd) noexcept : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), lastReadFull_(o.lastReadFull_) {}
  RawSocket& operator=(RawSocket&&) = delete;
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int native_handle() const noexcept { return fd_; }
  RawSocket& lowest_layer() noexcept { return *this; }

  // Whether the last read filled the space it was given: with
  // edge-triggered readiness, more may be waiting without a new event.
  bool LastReadFull() const noexcept { return lastReadFull_; }
  // The socket was read until it had nothing left (by a reader of its own).
  void MarkDrained() noexcept { lastReadFull_ = false; }

  // Reads what has arrived, without waiting: the count, 0 at the end of
  // the input, -1 with errno set (EAGAIN: nothing there).
  ssize_t ReadAvailable(char* buf, size_t n) noexcept {
    ssize_t got;
    do {
      got = ::recv(fd_, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    NoteRead(got > 0 ? static_cast<size_t>(got) : 0, n);
    return got;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(bufs);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      const ssize_t n = ReadAvailable(static_cast<char*>(b.data()), b.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ec);
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, boost::system::error_code& ec) {
    iovec iov[16];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs) && count < 16; ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      // One buffer: a plain send, no vector for the kernel to copy in.
      const ssize_t n = count == 1 ? ::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL)
                                   : ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ec);
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  void shutdown(boost::asio::socket_base::shutdown_type how, boost::system::error_code& ec) noexcept {
    ec = {};
    if (::shutdown(fd_, static_cast<int>(how)) != 0) ec.assign(errno, boost::system::system_category());
  }

  void close(boost::system::error_code& ec) noexcept {
    ec = {};
    if (fd_ < 0) return;
    if (::close(std::exchange(fd_, -1)) != 0) ec.assign(errno, boost::system::system_category());
  }

 private:
  void NoteRead(size_t got, size_t room) noexcept { lastReadFull_ = got == room; }

  size_t Fail(boost::system::error_code& ec) noexcept {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }

  bool Wait(short events, boost::system::error_code& ec) noexcept {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, -1);
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return false;
    }
  }

  int fd_;
  bool lastReadFull_ = false;
};

}  // namespace velport::http::internal
