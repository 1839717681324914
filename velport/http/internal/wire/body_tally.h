// BodyTally: which bytes of one HTTP/1.x response's output are body, and
// how many of those have been handed to the kernel, however the output was
// framed (head, chunk sizes) or queued (a part the socket did not take, a
// file range sent later).
//
// The output is one stream: bytes enter it in order (Add, when a send is
// asked for) and leave it in order (Left, as the socket takes them); bytes
// that never leave (the client went away) are simply never counted.
//
// Threads: none of its own; it belongs to the connection's owner.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velport::http::internal {

// Where the body is among the bytes of one send: `len` bytes from `at`.
struct BodySpan {
  size_t at = 0;
  size_t len = 0;
};

class BodyTally {
 public:
  // A new response: nothing entered, nothing left.
  void Reset() noexcept;
  // The bytes of `iov` enter the output; `body` of them are body.
  void Add(const iovec* iov, int count, BodySpan body);
  // `n` bytes enter the output, all of them body (a file range).
  void AddBody(int64_t n);
  // `n` more bytes of the output have been handed to the kernel.
  void Left(size_t n) noexcept;
  // The body bytes among the bytes that left.
  int64_t BodyLeft() const noexcept;

 private:
  void AddSpan(int64_t begin, int64_t end);

  struct Span {
    int64_t begin, end;  // positions in the output
  };
  int64_t entered_ = 0;
  int64_t left_ = 0;
  int64_t bodyGone_ = 0;  // body of the spans wholly left
  // Body spans not wholly left, in order; few, since a send waits for the
  // one before it while the handler runs.
  std::vector<Span> spans_;
  size_t first_ = 0;
};

}  // namespace velport::http::internal
