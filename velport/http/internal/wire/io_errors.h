// The errors the connections' waits end with, one value each, so that
// Error::Is can tell them whichever protocol gave them. Any thread.
#pragma once

#include "velport/base/error.h"

namespace velport::http::internal {

// A read or write deadline passed: "i/o timeout".
const Error& ErrTimeout();

}  // namespace velport::http::internal
