// The number of threads this process runs now, for tests that bound the
// server's threads.
#pragma once

namespace velport::testing {

// From /proc/self/status; -1 when it cannot be read.
int ProcessThreads();

}  // namespace velport::testing
