// A few idle encoders per thread, restarted for the next response instead
// of made anew: making a gzip or zstd compressor allocates its window and
// tables (gzip some 260 KiB at full size; zstd at level 3 from 100 KiB for
// a 4 KiB body to 1.5 MiB for one of unknown length) and frees them at the
// end, on every response.
//
// TakeEncoder finds one of the thread's idle encoders of the coding that
// can restart for the level and size (encoder.h: a gzip window must be of
// the same size), or makes a new one; the handle gives it back to the
// pool of the thread it is dropped on. Kept per thread: at most
// kPoolSlots encoders of at most kPoolBytes together; one that would pass
// that, one that failed, and brotli's (which cannot restart) are freed at
// once. A thread's idle encoders are freed when the thread ends.
//
// Threads: each thread has a pool of its own, touched only by that
// thread, so there is no lock. A handle may be dropped on another thread
// than the one it was taken on (a handler moves between the server's
// threads); the encoder then joins that thread's pool. Take and give back
// run between two waits of the handler, so each sees its own thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velport/http/internal/encoding/encoder.h"

namespace velport::http::internal {

inline constexpr size_t kPoolSlots = 4;
inline constexpr size_t kPoolBytes = 512 * 1024;

struct GiveBackEncoder {
  void operator()(Encoder* e) const noexcept;
};
using PooledEncoder = std::unique_ptr<Encoder, GiveBackEncoder>;

// As NewEncoder (null when none can be set up), from the pool if it can.
PooledEncoder TakeEncoder(ContentEncoding coding, int level, int64_t size);

// Frees the calling thread's idle encoders; for tests, which count
// allocations or want the next encoder made anew.
void DrainEncoderPool() noexcept;

}  // namespace velport::http::internal
