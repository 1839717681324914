// The example systemd units of examples/systemd, read the way the tests
// need them.
#pragma once

#include <map>
#include <string>

namespace velport::testing {

// The "Key=value" lines of the example unit `name`; a key given twice keeps
// the last. Empty when the file can't be read.
std::map<std::string, std::string> ReadExampleUnit(const std::string& name);

}  // namespace velport::testing
