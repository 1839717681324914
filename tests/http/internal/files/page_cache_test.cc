// Telling a cached file range from one that would wait for the disk, and
// bringing one in.
#include "velport/http/internal/files/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace velport::http::internal {
namespace {

constexpr int64_t kSize = 8 * 1024 * 1024;

// Whether the page at `offset` is in the page cache, told without reading
// it: a read, even one that may not wait, can start the kernel reading
// ahead (as far as the device's read_ahead_kb, 8 MiB on some).
bool Resident(int fd, int64_t offset) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const off_t start = static_cast<off_t>(offset / page * page);
  void* map = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, start);
  EXPECT_NE(map, MAP_FAILED);
  if (map == MAP_FAILED) return true;
  unsigned char in = 0;
  EXPECT_EQ(::mincore(map, static_cast<size_t>(page), &in), 0);
  ::munmap(map, static_cast<size_t>(page));
  return (in & 1) != 0;
}

// A file whose second half the kernel was asked to drop; true in
// `dropped` when its first page stayed and its last is gone (a file system
// may keep it). Nothing is read, so nothing is read ahead.
int HalfColdFile(bool* dropped) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  const int fd = ::dup(fileno(f));
  std::fclose(f);
  const std::string block(1 << 20, 'x');
  for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size()))
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, kSize / 2, kSize / 2, POSIX_FADV_DONTNEED), 0);
  *dropped = Resident(fd, 0) && !Resident(fd, kSize - 1);
  return fd;
}

TEST(PageCache, TellsAColdRangeAndBringsItIn) {
  // The kernel may keep a page it was asked to drop, or bring one back
  // for its own reasons between the look and the test: a file that does
  // not show the half-cold state is replaced, a few times. A function
  // that looked at the first page alone fails every time.
  bool dropped = false, told = false;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && !told; ++attempt) {
    if (fd >= 0) ::close(fd);
    bool half = false;
    fd = HalfColdFile(&half);
    if (!half) continue;
    dropped = true;
    // A range is cached only when its last page is too.
    told = !WouldWaitForDisk(fd, 0, 4096) && WouldWaitForDisk(fd, 0, kSize);
  }
  RecordProperty("dropped", dropped ? "yes" : "no");
  if (dropped) {
    EXPECT_TRUE(told);
  } else {
    // Where the file system cannot show it, nothing is said to wait.
    EXPECT_FALSE(WouldWaitForDisk(fd, 0, kSize));
  }
  // Read in, the range shows cached; a page still marked for read-ahead
  // may refuse a read that may not start any, until a read passes it.
  bool cached = false;
  for (int attempt = 0; attempt < 3 && !cached; ++attempt) {
    ReadIntoCache(fd, 0, kSize);
    cached = !WouldWaitForDisk(fd, 0, kSize);
  }
  EXPECT_TRUE(cached);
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
