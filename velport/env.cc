#include "velport/env.h"

#include <cstdlib>
#include <mutex>

namespace velport::internal {
namespace {

std::mutex& envMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(envMutex());
  // Copied under the lock: the pointer getenv returns dies with the next change.
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

void Unsetenv(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(envMutex());
  ::unsetenv(key.c_str());
}

}  // namespace velport::internal
