// Stream socket listeners. A Listener owns one listening descriptor
// (non-blocking, close-on-exec), accepts connections, reports its local
// address as text and closes once. Errors read like the platform's
// ("listen tcp 127.0.0.1:80: bind: address already in use") and keep the
// system error number when there is one, so err.IsErrno(EADDRINUSE) works;
// a failed open gives no listener.
//
// Threads: Fd, Network and Addr may be called from any thread at any time,
// Accept from any thread while the listener is open. Close may be called
// from any thread, and concurrent Closes are fine (one of them closes, the
// others get ErrClosed), but not while another thread is in Accept or
// waiting on Fd(): the descriptor number may be reused at once.
// KeepSocketFile is not synchronised: call it before the listener is shared.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "velport/base/result.h"

namespace velport::net {

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the listener, as Close does, if it is still open.
  ~Listener();

  // The listening descriptor; -1 once closed. For the server's event loop.
  int Fd() const noexcept { return fd_.load(std::memory_order_acquire); }
  // "tcp" or "unix".
  const std::string& Network() const noexcept { return network_; }
  // The local address: "127.0.0.1:8080", "[::1]:8080", "[::]:80" for TCP;
  // the socket's path (with a leading "@" for the abstract namespace) for
  // Unix-domain sockets.
  const std::string& Addr() const noexcept { return addr_; }

  // Accepts one pending connection without blocking: the connected
  // descriptor, non-blocking and close-on-exec, now the caller's to close.
  // On failure -1, and the error carries the system error number (EAGAIN
  // when nothing is pending) and reads "accept <network> <addr>: accept:
  // <description>"; on a closed listener it wraps ErrClosed().
  Result<int> Accept();

  // The first call removes the socket file when the listener was made to
  // (a Unix-domain socket bound by path, not abstract), then closes the
  // descriptor and returns the close's error. Later calls remove nothing
  // and return an error ending in "use of closed network connection".
  // Safe to call from any thread, but the caller must make sure no thread
  // is still waiting on Fd().
  Error Close();

  // Makes Close leave the socket file alone (listeners made from an
  // inherited descriptor never remove it). Not synchronised with Close.
  void KeepSocketFile() noexcept { unlinkPath_.clear(); }

  // Takes ownership of `fd`. `unlinkPath` is the file that the first Close
  // removes (empty: none).
  Listener(int fd, std::string network, std::string addr, std::string unlinkPath);

 private:
  std::atomic<int> fd_;
  std::string network_;
  std::string addr_;
  std::string unlinkPath_;
};

// Listeners are shared: the server and its context both hold one.
using ListenerPtr = std::shared_ptr<Listener>;

// The cause of Accept and Close on a closed listener:
// "use of closed network connection". Test with err.Is(ErrClosed()).
const Error& ErrClosed();

// A TCP listener on "host:port". An empty host listens on every local
// address, IPv4 and IPv6 alike, on one dual-stack socket; the host may be a
// name or an IPv4 or bracketed IPv6 literal; the port a number or a service
// name ("http" is 80 when the service database lacks it). A name listens
// on its first IPv4 address, else its first IPv6 one. An empty host falls
// back to IPv4 alone when the system has no IPv6. Address reuse on, the
// system's backlog. Errors name the resolved address when there is one
// and keep the system error number:
// "listen tcp 127.0.0.1:8080: bind: address already in use",
// "listen tcp: address localhost: missing port in address",
// "listen tcp: lookup nosuch.invalid: no such host".
Result<ListenerPtr> ListenTCP(std::string_view address);

// A Unix-domain stream listener bound to `path` ("@name" is the abstract
// namespace). The first Close removes the file at `path` (unless abstract).
// Errors: "listen unix <path>: <step>: <description>" with step "socket",
// "bind" or "listen"; an empty path, or one over 107 bytes (108 with "@"),
// fails at bind with "invalid argument". A failed listen removes the file
// the bind made.
Result<ListenerPtr> ListenUnix(std::string_view path);

// Wraps an inherited descriptor as a listener that works on a duplicate of
// it (close-on-exec, non-blocking); `fd` itself is neither closed nor made
// close-on-exec here. An internet stream socket gives a TCP listener, a
// Unix-domain socket of any type a Unix-domain listener that never removes
// its file. Errors read
// "file file+net <name>: <cause>" with the cause "fcntl: …",
// "setnonblock: …", "getsockopt: …", "protocol not supported" or
// "invalid argument"; the cause is kept as the wrapped error. The duplicate
// shares the open file description with `fd`, so `fd` turns non-blocking
// too; on failure its earlier status flags are put back.
Result<ListenerPtr> FileListener(int fd, std::string_view name);

}  // namespace velport::net
