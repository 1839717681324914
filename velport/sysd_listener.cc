// Listeners on descriptors handed down under the socket-activation protocol.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "velport/address.h"
#include "velport/base/print.h"
#include "velport/env.h"
#include "velport/sysd_env.h"

namespace velport {
namespace {

// The first inherited descriptor; index i is descriptor kFirstFd + i.
constexpr int kFirstFd = 3;

Result<net::ListenerPtr> makeFdListener(int fd, std::string_view name) {
  auto res = net::FileListener(fd, name);
  if (res.err) return res;  // fd untouched: its close-on-exec flag stays as it was
  // The listener works on its own duplicate; keep the original from leaking
  // into programs this one starts. A failure here changes nothing for us.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return res;
}

// Runs UnsetSystemdListenVars when the lookup ends, however it ends.
struct UnsetOnExit {
  bool active;
  ~UnsetOnExit() {
    if (active) UnsetSystemdListenVars();
  }
};

}  // namespace

Result<net::ListenerPtr> SysdConfig::GetListener() const {
  const UnsetOnExit unset{UnsetEnv};

  auto [env, err] = internal::parse();
  if (err) return {nullptr, err};

  if (CheckPID) {
    const int64_t self = ::getpid();
    if (env.pid != self)
      return {nullptr, Error::New(fmt::format("unexpected PID, current:{}, LISTEN_PID: {}", self, env.pid))};
  }

  if (FDIndex) {
    const int64_t idx = *FDIndex;
    // Also refuses an index whose descriptor number would not fit an int.
    if (idx < 0 || idx >= env.numFds || idx > INT_MAX - kFirstFd)
      return {nullptr,
              Error::New(fmt::format("invalid fd index, expected between 0 and {}, got: {}", env.numFds, idx))};
    const int fd = static_cast<int>(idx) + kFirstFd;
    const std::string name = static_cast<size_t>(idx) < env.fdNames.size() ? env.fdNames[static_cast<size_t>(idx)]
                                                                             : fmt::format("sysdfd_{}", fd);
    return makeFdListener(fd, name);
  }

  if (FDName) {
    // A name's place in LISTEN_FDNAMES alone decides the descriptor, not LISTEN_FDS.
    for (size_t i = 0; i < env.fdNames.size(); ++i) {
      if (env.fdNames[i] == *FDName) return makeFdListener(static_cast<int>(i) + kFirstFd, env.fdNames[i]);
    }
    return {nullptr, Error::New(fmt::format("fdName not found: {}, LISTEN_FDNAMES:{}", Quote(*FDName),
                                            Quote(env.fdNamesStr)))};
  }

  return {nullptr, Error::New("neither FDIndex nor FDName set")};
}

void UnsetSystemdListenVars() {
  internal::Unsetenv("LISTEN_PID");
  internal::Unsetenv("LISTEN_FDS");
  internal::Unsetenv("LISTEN_FDNAMES");
}

}  // namespace velport
