/*
 * Turns a unit file into a flat map, skipping blank lines, comments and section headers, so equal
 * keys from different sections share one entry.
 */
#include "support/unit_file.h"

#include <fstream>

namespace velport::testing {

std::map<std::string, std::string> ReadExampleUnit(const std::string& name) {
  std::map<std::string, std::string> keys;
  std::ifstream in(std::string(VELPORT_SYSTEMD_EXAMPLE_DIR) + "/" + name);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Only the first '=' splits: "Environment=A=b" gives the key Environment and the value "A=b".
    if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace velport::testing
