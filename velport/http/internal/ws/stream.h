// Stream: the bytes a WebSocket runs over. Over HTTP/1.1 a taken
// connection (taken_conn.h) is one; an HTTP/2 stream opened by an
// extended CONNECT can be another, over the request's body and the
// response's writes.
//
// Threads: one reader and one writer at once, and Close and the deadline
// setters from any thread; Close ends waits under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "velport/base/error.h"
#include "velport/base/result.h"

namespace velport::http::internal::ws {

class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;  // closes the stream if still open

  // Up to `n` bytes, waiting for at least one; 0 and no error when the
  // peer has ended its side.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // All of `data`, waiting while the peer does not take it.
  virtual Error WriteAll(std::string_view data) = 0;
  virtual Error Close() = 0;
  // Time limits for the waits to come (time_point::max(): none).
  virtual void SetReadDeadline(TimePoint at) = 0;
  virtual void SetWriteDeadline(TimePoint at) = 0;
};

}  // namespace velport::http::internal::ws
