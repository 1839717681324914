// Giving freed heap memory back to the system after a connection that held
// much of it has gone. glibc's malloc keeps freed memory in its arenas, on
// pages shared with memory still in use, and returns it only from the top
// of a heap: after a crowd of connections with large headers leaves, the
// process would keep their high-water mark for good. malloc_trim returns
// every whole free page, but walks each arena under its lock, so it runs
// at most once a second, a second after the first request, off the loops:
// connections that leave together cost one trim, and clients that come and
// go cost at most one a second.
//
// Threads: a loop's runner asks; the trim runs on a blocking-work thread.
#pragma once

#include <cstddef>

namespace velport::http::internal {

class EventLoop;

// A connection that held this much in request headers asks for a trim.
inline constexpr size_t kReleaseAfterBytes = size_t{1} << 20;

// Runner of `loop`: asks for a trim a second from now, unless one is due.
void ReleaseFreedMemorySoon(EventLoop& loop);

}  // namespace velport::http::internal
