// Telling a cached file range from one that would wait for the disk, and
// bringing one in.
#include "velport/http/internal/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace velport::http::internal {
namespace {

constexpr int64_t kSize = 8 * 1024 * 1024;

// A file whose pages the kernel was asked to drop; true in `dropped` when
// the file system shows it (a read that may not wait fails).
int ColdFile(bool* dropped) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  const int fd = ::dup(fileno(f));
  std::fclose(f);
  const std::string block(1 << 20, 'x');
  for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size()))
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, kSize, POSIX_FADV_DONTNEED), 0);
  // A read that misses starts the kernel reading ahead from there: the
  // look is in the middle, away from the ends the test looks at.
  char c;
  iovec v{&c, 1};
  *dropped = ::preadv2(fd, &v, 1, kSize / 2, RWF_NOWAIT) < 0 && errno == EAGAIN;
  return fd;
}

TEST(PageCache, TellsAColdRangeAndBringsItIn) {
  bool dropped = false;
  const int fd = ColdFile(&dropped);
  RecordProperty("dropped", dropped ? "yes" : "no");
  if (dropped) {
    // The first page read (and what the kernel reads ahead of it) is not
    // the whole range: its last page still is not there.
    char c;
    ASSERT_EQ(::pread(fd, &c, 1, 0), 1);
    EXPECT_FALSE(WouldWaitForDisk(fd, 0, 4096));
    EXPECT_TRUE(WouldWaitForDisk(fd, 0, kSize));
  } else {
    // Where the file system cannot show it, nothing is said to wait.
    EXPECT_FALSE(WouldWaitForDisk(fd, 0, kSize));
  }
  ReadIntoCache(fd, 0, kSize);
  EXPECT_FALSE(WouldWaitForDisk(fd, 0, kSize));
  EXPECT_FALSE(WouldWaitForDisk(fd, kSize - 1, 1));
  EXPECT_FALSE(WouldWaitForDisk(fd, 0, 0));
  ::close(fd);

  // A descriptor that is no file: no way to tell, so no waiting.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(WouldWaitForDisk(p[0], 0, 4096));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace velport::http::internal
