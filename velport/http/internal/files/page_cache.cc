#include "velport/http/internal/files/page_cache.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velport::http::internal {

namespace {

// One byte at `offset` without waiting: false only when it is not cached.
bool Cached(int fd, int64_t offset) noexcept {
  char c;
  iovec v{&c, 1};
  for (;;) {
    if (::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN;  // anything else: no way to tell, so no reason to wait
  }
}

}  // namespace

bool WouldWaitForDisk(int fd, int64_t offset, int64_t length) noexcept {
  if (length <= 0) return false;
  return !Cached(fd, offset) || (length > 1 && !Cached(fd, offset + length - 1));
}

void ReadIntoCache(int fd, int64_t offset, int64_t length) noexcept {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  constexpr size_t kChunk = 256 * 1024;
  const auto buf = std::make_unique<char[]>(kChunk);
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf.get(), std::min<int64_t>(length, kChunk), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the send that follows reports what is wrong
    offset += n;
    length -= n;
  }
}

}  // namespace velport::http::internal
