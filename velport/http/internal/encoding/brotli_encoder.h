// The br coding on libbrotlienc.
#pragma once

#include <cstdint>
#include <memory>

#include "velport/http/internal/encoding/encoder.h"

namespace velport::http::internal {

// Qualities 0..11. The window is at most 512 KiB (19 bits): a response
// gains little from a longer one, and each response in flight holds it.
std::unique_ptr<Encoder> NewBrotliEncoder(int level, int64_t sizeHint);

}  // namespace velport::http::internal
