// The zstd coding on libzstd.
#pragma once

#include <cstdint>
#include <memory>

#include "velport/http/internal/encoding/encoder.h"

namespace velport::http::internal {

// Levels 1..19. The window is at most 512 KiB (19 bits), for the memory
// each response in flight holds, and well within what decoders must
// accept (RFC 8878 asks them for 8 MiB). A positive `sizeHint` must be
// the exact length of the input: it is written into the frame.
std::unique_ptr<Encoder> NewZstdEncoder(int level, int64_t sizeHint);

}  // namespace velport::http::internal
