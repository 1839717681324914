// The content type of a file whose name does not tell it, sniffed from its
// first bytes. A file served again and again is read for it once: what was
// found is kept for as long as the file stays as it was.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace velport::http::internal {

// The sniffed type of the open file `fd`, whose `st` the caller has just
// taken; empty when the file cannot be read.
std::string_view SniffedType(int fd, const struct stat& st) noexcept;

}  // namespace velport::http::internal
