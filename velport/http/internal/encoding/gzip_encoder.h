// The gzip coding on zlib's deflate.
#pragma once

#include <cstdint>
#include <memory>

#include "velport/http/internal/encoding/encoder.h"

namespace velport::http::internal {

// Levels 1..9. A known small size shrinks the window and the hash table
// (down to 512 bytes and 1 KiB): a 2 KiB body then needs a few KiB of
// state instead of the usual 260. Restart reuses one for bodies that get
// the same window.
std::unique_ptr<Encoder> NewGzipEncoder(int level, int64_t sizeHint);

}  // namespace velport::http::internal
