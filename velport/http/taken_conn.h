// TakenConn: a connection a handler has taken over from the server
// (ResponseWriter::TakeOver), for a protocol of its own after an upgrade
// (a WebSocket, say) or a tunnel. From then on the server never reads or
// writes on it, and it no longer counts as the server's: Shutdown does not
// wait for it, Close does not close it, and it no longer counts towards
// ServerOptions::MaxConnections (a program that keeps many open bounds
// them itself).
//
// Reads and writes wait like the library's other waits: on a server
// thread the handler's stack parks, elsewhere the calling thread blocks.
//
// Threads: one reader and one writer may call it at once, from any
// threads (a reader on the handler's own, a writer elsewhere); Close from
// any thread ends both their waits. The object may outlive the handler
// and the server; once its server's loops are gone its waits block their
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "velport/base/result.h"

namespace velport::http {

class TakenConn {
 public:
  virtual ~TakenConn() = default;  // closes the connection if still open

  // Reads up to `n` bytes into `buf`, waiting until at least one is there:
  // first the bytes the server had read past the request (more of its
  // stream: a body left unread comes as it was sent), then the client's.
  // 0 bytes and no error: the client ended its side. Fails with "i/o
  // timeout" past the read deadline and "use of closed network connection"
  // once closed.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data`, waiting while the client does not take it.
  virtual Error Write(std::string_view data) = 0;
  // Closes the connection (TLS: after close_notify); idempotent.
  virtual Error Close() = 0;
  // Time limits for the waits to come, or cleared (NoDeadline in
  // handler.h); none at first.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point at) = 0;
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point at) = 0;
  // The client, as Request::RemoteAddr showed it.
  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace velport::http
