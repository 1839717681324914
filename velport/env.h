// The library's access to the process environment. The C library's getenv,
// setenv and unsetenv are not safe against each other across threads, so
// every read and removal the library makes goes through one lock here; a
// program's own threads that change the environment are not covered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velport::internal {

// A copy of the variable's value; nullopt when it is not set.
std::optional<std::string> Getenv(std::string_view name);

// Removes the variable; removing an absent one is no error.
void Unsetenv(std::string_view name);

}  // namespace velport::internal
