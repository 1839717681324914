/*
 * Copies a byte range of an open file into a response body, one bounded buffer at a time.
 */
#include "velport/http/internal/file_send.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

namespace velport::http::internal {

Error SendFileRange(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  if (length <= 0) return {};
  // Heap, not stack: handlers may run on threads with small stacks.
  const size_t bufSize = static_cast<size_t>(std::min(length, kFileChunkSize));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(bufSize)));
    // pread may return less than asked, so offset and length move by n, not by want.
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Syscall("read", errno);
    }
    // Zero bytes with length still above zero: the file ended before the range did.
    if (n == 0) return Error::New("unexpected EOF");
    auto [written, err] = w.Write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (err) return err;
    offset += n;
    length -= n;
  }
  return {};
}

}  // namespace velport::http::internal
