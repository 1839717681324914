#include "velport/sysd_env.h"

#include <mutex>
#include <string_view>

#include "velport/base/values.h"
#include "velport/env.h"

namespace velport::internal {
namespace {

struct sysdEnvParser {
  std::once_flag sysdOnce;
  sysdEnvData data;
  Error err;
};

sysdEnvParser& envParser() {
  static sysdEnvParser p;
  return p;
}

std::vector<std::string> splitNames(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto colon = s.find(':');
    out.emplace_back(s.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    s.remove_prefix(colon + 1);
  }
}

void readEnv(sysdEnvParser& p) {
  // An absent variable reads as the empty text, which is no integer.
  auto [pid, pidErr] = ParseInt(Getenv("LISTEN_PID").value_or(""));
  if (pidErr) {
    p.err = Error::Wrap("invalid LISTEN_PID, err: " + pidErr.Message(), pidErr);
    return;
  }
  p.data.pid = pid;
  auto [numFds, fdsErr] = ParseInt(Getenv("LISTEN_FDS").value_or(""));
  if (fdsErr) {
    p.err = Error::Wrap("invalid LISTEN_FDS, err: " + fdsErr.Message(), fdsErr);
    return;
  }
  p.data.numFds = numFds;
  p.data.fdNamesStr = Getenv("LISTEN_FDNAMES").value_or("");
  p.data.fdNames = splitNames(p.data.fdNamesStr);
}

}  // namespace

sysdEnvResult parse() {
  auto& p = envParser();
  std::call_once(p.sysdOnce, [&p] { readEnv(p); });
  // Never written again after the once-guard, so it is read without a lock.
  return {p.data, p.err};
}

}  // namespace velport::internal
