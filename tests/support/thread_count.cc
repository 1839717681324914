/*
 * Scans the kernel's status text for the "Threads:" line and parses the number after those eight
 * characters.
 */
#include "support/thread_count.h"

#include <fstream>
#include <string>

namespace velport::testing {

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace velport::testing
