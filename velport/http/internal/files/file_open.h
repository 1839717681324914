// Opening files for the file server, so that a request below a root can
// only ever reach what lies below it. Internal to the http layer.
//
// Threads: a FileRoot is immutable once opened and may be used from any
// number of threads at once; an OpenedFile belongs to its caller.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

namespace velport::http::internal {

// Owns one descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  ~FileDescriptor();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A regular file or a directory, open for reading (close-on-exec), with
// its status; or the answer that refuses it: 404 for what does not exist or
// is neither a regular file nor a directory, 403 for what may not be read
// or lies outside the root, 500 for anything else.
struct OpenedFile {
  FileDescriptor fd;
  struct stat st {};
  int status = 0;  // 0: open
};

// Opens `path` as it is (no root to keep to); `dirfd` relative, as openat.
OpenedFile OpenFileAt(int dirfd, const char* path);

// A directory that requests are served from, resolved once.
class FileRoot {
 public:
  // Resolves `path` (symbolic links included) and holds a descriptor of the
  // directory; null when it does not exist or is no directory.
  static std::unique_ptr<FileRoot> Open(const std::string& path);

  // Opens `rel` (relative, without ".." segments: the caller refuses those)
  // below the root. Symbolic links are followed while they stay inside
  // the root; one that leads out is refused with 403 unless
  // `allowOutside`.
  OpenedFile OpenBelow(const std::string& rel, bool allowOutside) const;

 private:
  FileRoot() = default;
  OpenedFile OpenChecked(const char* rel) const;

  FileDescriptor fd_;  // O_PATH
  std::string real_;   // resolved path, no trailing slash but for "/"
};

}  // namespace velport::http::internal
