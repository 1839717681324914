#include "velport/http/internal/files/file_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velport::http::internal {
namespace {

// O_NONBLOCK: a FIFO that someone left in the tree must not hang the
// handler in open; regular files ignore the flag.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int StatusForErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

OpenedFile Refused(int status) {
  OpenedFile o;
  o.status = status;
  return o;
}

// Only regular files and directories are served; a device or a socket in the
// tree is treated as absent.
OpenedFile Finish(FileDescriptor fd) {
  OpenedFile o;
  if (::fstat(fd.get(), &o.st) != 0) return Refused(500);
  if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) return Refused(404);
  o.fd = std::move(fd);
  return o;
}

bool Within(std::string_view path, std::string_view root) noexcept {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

// openat2 with RESOLVE_BENEATH: the kernel resolves `rel` below the root
// and fails with EXDEV the moment a ".." or a symbolic link would leave it.
// Returns the descriptor or -errno (-ENOSYS where the call is missing).
int OpenBeneath(int rootFd, const char* rel) noexcept {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootFd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile OpenFileAt(int dirfd, const char* path) {
  FileDescriptor fd(::openat(dirfd, path, kOpenFlags));
  if (!fd) return Refused(StatusForErrno(errno));
  return Finish(std::move(fd));
}

std::unique_ptr<FileRoot> FileRoot::Open(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return nullptr;
  std::unique_ptr<FileRoot> r(new FileRoot);
  r->real_ = real;
  std::free(real);
  r->fd_ = FileDescriptor(::open(r->real_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r->fd_) return nullptr;
  return r;
}

OpenedFile FileRoot::OpenBelow(const std::string& rel, bool allowOutside) const {
  // Without ".." only symbolic links can leave, and they may.
  if (allowOutside) return OpenFileAt(fd_.get(), rel.c_str());
  const int fd = OpenBeneath(fd_.get(), rel.c_str());
  if (fd >= 0) return Finish(FileDescriptor(fd));
  // EPERM too: a sandbox may refuse the call it does not know.
  if (fd == -EXDEV || fd == -ENOSYS || fd == -EPERM) return OpenChecked(rel.c_str());
  return Refused(StatusForErrno(-fd));
}

// The slow path, for what RESOLVE_BENEATH refuses although it may be fine
// (an absolute symbolic link that points back into the root) and for
// kernels without openat2: open without reading, ask the kernel where the
// descriptor really is, and only then open it for reading through the
// descriptor itself, so that nothing can be swapped in between and nothing
// outside the root (a device, say) is ever opened for reading.
OpenedFile FileRoot::OpenChecked(const char* rel) const {
  FileDescriptor path(::openat(fd_.get(), rel, O_PATH | O_CLOEXEC));
  if (!path) return Refused(StatusForErrno(errno));
  const std::string link = "/proc/self/fd/" + std::to_string(path.get());
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // Without /proc the target cannot be told safely: refuse.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Refused(403);
  if (!Within(std::string_view(buf, static_cast<size_t>(n)), real_)) return Refused(403);
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return Refused(500);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Refused(404);
  return OpenFileAt(AT_FDCWD, link.c_str());
}

}  // namespace velport::http::internal
