// What both sides of an HTTP/1 connection write with: the loop's
// (http1_conn.cc) and the handler's (http1_exchange.cc). Written once
// here so that the two agree.
//
// Threads: any; plain values and functions.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velport/base/error.h"
#include "velport/http/internal/h1/request_parser.h"
#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {

// What one sendfile call is asked for at most (the kernel's own limit is
// just under 2 GiB).
inline constexpr int64_t kSendFileCallMax = int64_t{1} << 30;

inline iovec Iov(std::string_view s) noexcept { return {const_cast<char*>(s.data()), s.size()}; }

// The error for a transport call that failed; `op`: "read" or "write".
inline Error IoError(const char* op, const IoResult& r) {
  if (r.status == IoStatus::Eof && op[0] == 'r') return ErrUnexpectedEOF;
  if (r.err != 0) return Error::Syscall(op, r.err);
  return Error::New(std::string(op) + ": tls failure");
}

}  // namespace velport::http::internal
