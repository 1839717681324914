// The socket-activation environment (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES),
// read once per process; not installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velport/base/error.h"

namespace velport::internal {

struct sysdEnvData {
  int64_t pid = 0;
  // LISTEN_FDNAMES split at every ":", empty pieces kept: "" gives one
  // empty name.
  std::vector<std::string> fdNames;
  std::string fdNamesStr;  // LISTEN_FDNAMES as read, for messages
  int64_t numFds = 0;
};

struct sysdEnvResult {
  sysdEnvData data;
  Error err;
};

// The environment as read at the first call in the process, with the read's
// error; later calls return the same, whatever the environment holds by then.
sysdEnvResult parse();

}  // namespace velport::internal
