/*
 * Runs a command through popen and gathers its standard output in blocks of up to 4096 bytes until
 * the pipe ends.
 */
#include "support/shell.h"

#include <cstdio>

namespace velport::testing {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace velport::testing
