// Transport: the byte stream under an HTTP connection, a plain socket or
// TLS over one. Every call is non-blocking: a call that cannot go on says
// which readiness it waits for, and the caller decides how to wait — the
// loop's readiness events, or (a handler's own thread) WaitIo.
//
// Threads: one thread at a time, the one that owns the connection.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace velport::http {
struct TlsState;
}  // namespace velport::http

namespace velport::http::internal {

enum class IoStatus {
  Ok,         // `n` bytes moved
  WantRead,   // nothing moved; go on once the descriptor is readable
  WantWrite,  // nothing moved; go on once the descriptor is writable
  Eof,        // the peer ended its side of the stream
  Failed,     // the stream is broken; `err` is the errno (0: a TLS failure)
};

struct IoResult {
  size_t n = 0;
  IoStatus status = IoStatus::Ok;
  int err = 0;
};

class Transport {
 public:
  explicit Transport(int fd) noexcept : fd_(fd) {}
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int Fd() const noexcept { return fd_; }

  virtual IoResult Read(char* buf, size_t n) noexcept = 0;
  // Writes from the front of `iov`; Ok with the count taken (maybe short).
  virtual IoResult Write(const iovec* iov, int count) noexcept = 0;
  // Whether bytes may be readable without a new readiness event: the last
  // read filled its buffer, or TLS holds decrypted bytes. Readiness is
  // edge-triggered, so a reader that stops before "would block" must look
  // again before it waits.
  virtual bool MayHaveMore() const noexcept = 0;
  // After a read that returned bytes: it took all there was, nothing is
  // buffered above the descriptor and the descriptor gave fewer bytes
  // than asked for. A reader woken by an edge-triggered event may then
  // wait for the next event instead of reading again to hear "would
  // block", unless the peer has hung up (EPOLLRDHUP): the end that came
  // with the last bytes makes no new event. False when not known.
  virtual bool Drained() const noexcept { return false; }
  // Ends our side of the stream (TLS: close_notify first); reads go on.
  virtual void ShutdownSend() noexcept = 0;
  // TLS gives its record buffers (about 17 KiB each way) back after each
  // read and write that empties them, so that an idle connection holds
  // none; a connection that reads and writes every loop turn pays a malloc
  // and free of each for every turn. With KeepBuffers(true) they stay, and
  // the connection gives them back with ReleaseBuffers once it has gone
  // quiet: false when bytes still in them (read ahead, or not yet sent)
  // keep them. Without TLS both do nothing.
  virtual void KeepBuffers(bool) noexcept {}
  virtual bool ReleaseBuffers() noexcept { return true; }
  // Sends up to `n` bytes of file `in` from `offset` (advanced by what
  // went) without copying them through the process; Failed with ENOSYS
  // where the transport can't (TLS).
  virtual IoResult SendFile(int in, int64_t& offset, size_t n) noexcept;
  bool CanSendFile() const noexcept { return canSendFile_; }
  // What the TLS handshake agreed on (Request::TLS); null without TLS.
  virtual std::shared_ptr<const TlsState> Tls() const noexcept { return nullptr; }
  // Closes the descriptor; idempotent.
  void Close() noexcept;
  // Runs `f` once, when the descriptor closes.
  void OnClose(std::function<void()> f) { onClose_ = std::move(f); }
  // What OnClose was given, taken back (the descriptor then closes silently).
  std::function<void()> TakeOnClose() noexcept { return std::exchange(onClose_, nullptr); }

  // The descriptor with what runs at its close, taken out so that another
  // transport can wrap the same stream (TLS over what a stage read plain);
  // this one is then closed and empty.
  struct Detached {
    int fd = -1;
    std::function<void()> onClose;
  };
  Detached Detach() noexcept;

 protected:
  int fd_;
  bool canSendFile_ = false;

 private:
  std::function<void()> onClose_;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) noexcept : Transport(fd) { canSendFile_ = true; }
  IoResult SendFile(int in, int64_t& offset, size_t n) noexcept override;
  IoResult Read(char* buf, size_t n) noexcept override;
  IoResult Write(const iovec* iov, int count) noexcept override;
  bool MayHaveMore() const noexcept override { return lastReadFull_ || givenBack_ != nullptr; }
  bool Drained() const noexcept override { return !MayHaveMore(); }
  void ShutdownSend() noexcept override;

  // Bytes an earlier stage read past its own part of the stream: the next
  // reads return them first, then go on with the descriptor's.
  void Unread(std::string bytes);
  // The bytes given back and not read again yet, taken (for a transport
  // that wraps this stream next).
  std::string TakeUnread();

 private:
  IoResult Recv(char* buf, size_t n) noexcept;

  bool lastReadFull_ = false;
  // What Unread gave back and no read has taken yet, from `off` on; made
  // only when there is some, so that a connection that had no earlier
  // stage, or has read it all, holds none of it.
  struct GivenBack {
    std::string bytes;
    size_t off = 0;
  };
  std::unique_ptr<GivenBack> givenBack_;
};

// Blocks the calling thread until `fd` is ready for what `status` (WantRead
// or WantWrite) asks, or hangs up. For handler threads only, never a
// loop's runner. WaitIoFor gives up after `limit` (then false).
void WaitIo(int fd, IoStatus status) noexcept;
bool WaitIoFor(int fd, IoStatus status, std::chrono::milliseconds limit) noexcept;

}  // namespace velport::http::internal
