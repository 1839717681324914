// Running a shell command from a test (curl and the like, loopback only).
#pragma once

#include <string>

namespace velport::testing {

// Runs `cmd` with /bin/sh and returns its standard output; standard error
// and the exit status are left alone. Empty if the command cannot start.
std::string Shell(const std::string& cmd);

}  // namespace velport::testing
