// Whether a file's bytes are in the page cache, and bringing them in: a
// loop that sends a file must not wait for the disk (a cold file, a slow or
// network file system) while its other connections wait for it.
#pragma once

#include <cstdint>

namespace velport::http::internal {

// Whether reading [offset, offset + length) of `fd` would wait for the
// disk: its first or last page is not cached. False where the file system
// cannot tell without reading.
bool WouldWaitForDisk(int fd, int64_t offset, int64_t length) noexcept;

// Reads the range into the page cache, waiting for the disk: for a thread
// that may block.
void ReadIntoCache(int fd, int64_t offset, int64_t length) noexcept;

}  // namespace velport::http::internal
