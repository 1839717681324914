// Opening the listener of a Unix-domain socket address: clear the path,
// bind and listen, then give the socket file its permissions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "velport/address.h"

namespace velport {

namespace {

// A file-operation error as the platform words it: "<op> <path>: <description>",
// keeping the system error as its cause.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error::Wrap(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), Error::FromErrno(errnum));
}

// Runs `call` until it is not interrupted by a signal; 0 or its errno.
template <class F>
int retryEintr(F call) {
  for (;;) {
    if (call() == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A path with a zero byte in it cannot name a file: the system would act on
// the part before the zero, which is a different file altogether.
bool namesFile(const std::string& path) { return path.find('\0') == std::string::npos; }

// Removes a non-directory entry at `path` (a symbolic link itself, never its
// target), or failing that an empty directory. 0 or the errno worth
// reporting.
int removeEntry(const std::string& path) {
  if (!namesFile(path)) return EINVAL;
  const int unlinkErr = retryEintr([&] { return ::unlink(path.c_str()); });
  if (unlinkErr == 0) return 0;
  const int rmdirErr = retryEintr([&] { return ::rmdir(path.c_str()); });
  if (rmdirErr == 0) return 0;
  // "Not a directory" from rmdir only says the entry was not one, so the
  // unlink's reason is the real one.
  return rmdirErr == ENOTDIR ? unlinkErr : rmdirErr;
}

mode_t fileMode(uint32_t socketMode) {
  mode_t mode = socketMode & 0777;
  if (socketMode & (1u << 23)) mode |= S_ISUID;
  if (socketMode & (1u << 22)) mode |= S_ISGID;
  if (socketMode & (1u << 20)) mode |= S_ISVTX;
  return mode;
}

}  // namespace

Result<net::ListenerPtr> UnixSocketConfig::GetListener() const {
  const std::string& path = SocketPath;
  // An abstract socket has no file: nothing to clear beforehand and no
  // permissions to set, and a file that happens to carry the literal name
  // "@..." is none of our business.
  const bool abstract = !path.empty() && path.front() == '@';

  if (RemoveExisting && !abstract) {
    const int err = removeEntry(path);
    if (err != 0 && err != ENOENT) return {nullptr, pathError("remove", path, err)};
  }

  const mode_t mode = fileMode(SocketMode);
  if (path.empty()) {
    // No file can have the empty name. Binding it would only autobind the
    // socket to some abstract name that the permission step cannot reach,
    // so go straight to that step and let it report the missing file.
    const int chmodErr = retryEintr([&] { return ::chmod(path.c_str(), mode); });
    return {nullptr, pathError("chmod", path, chmodErr != 0 ? chmodErr : ENOENT)};
  }

  auto [ln, err] = net::ListenUnix(path);
  if (err) return {nullptr, std::move(err)};
  if (abstract) return {std::move(ln), {}};

  // Set by path after binding, so the umask has no say in the result.
  const int chmodErr = namesFile(path) ? retryEintr([&] { return ::chmod(path.c_str(), mode); }) : EINVAL;
  if (chmodErr != 0) {
    // Closing also removes the socket file that the bind created.
    (void)ln->Close();
    return {nullptr, pathError("chmod", path, chmodErr)};
  }
  return {std::move(ln), {}};
}

}  // namespace velport
