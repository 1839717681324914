#include "velport/http/internal/files/sniffed_type.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "velport/http/sniff.h"

namespace velport::http::internal {
namespace {

// Which file, and the version of it: the change time moves with every
// write and cannot be set back, so a file rewritten under the same size
// and modification time is still seen as changed.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  bool operator==(const FileVersion&) const = default;
};

struct Remembered {
  FileVersion file;
  std::string_view type;  // empty: nothing remembered in this slot
};

// Per thread, so a look needs no lock; the threads are few and each keeps
// a few kilobytes.
constexpr size_t kSlots = 64;
thread_local std::array<Remembered, kSlots> remembered;

int64_t Nanoseconds(const timespec& t) noexcept { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::string_view SniffedType(int fd, const struct stat& st) noexcept {
  const FileVersion file{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
  Remembered& slot = remembered[(std::hash<ino_t>{}(st.st_ino) ^ static_cast<size_t>(st.st_dev)) % kSlots];
  if (!slot.type.empty() && slot.file == file) return slot.type;

  char head[512];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {};
  // The sniffer answers with names it keeps for the life of the program.
  const std::string_view type = DetectContentType(std::string_view(head, static_cast<size_t>(n)));
  // A file still being written may be empty or short now: remember only
  // what a full look saw.
  if (n == static_cast<ssize_t>(sizeof head) || n == st.st_size) slot = Remembered{file, type};
  return type;
}

}  // namespace velport::http::internal
