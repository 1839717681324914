// ASCII text helpers for protocol tokens (header names, host names), where
// case folds only within ASCII. Pure functions: any thread.
#pragma once

#include <string_view>

namespace velport {

// ASCII case-insensitive equality; bytes outside ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace velport
