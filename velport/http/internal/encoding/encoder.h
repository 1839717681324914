// Encoder: one response body's compressor, whichever the coding, writing
// its output onto the end of an OutBuffer. The codings' own files make them
// (gzip_encoder.h, brotli_encoder.h, zstd_encoder.h); NewEncoder picks, and
// encoder_pool.h keeps idle ones per thread for the next response.
//
// Threads: an Encoder is a plain object of one response, used by one
// thread at a time (the handler's, which may move between the server's
// threads between calls: nothing here is tied to a thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "velport/base/error.h"
#include "velport/http/compress.h"
#include "velport/http/internal/encoding/out_buffer.h"

namespace velport::http::internal {

class Encoder {
 public:
  // What Encode does after taking the input.
  enum class Op {
    Continue,  // compress; output may lag behind the input
    Flush,     // and make all of the input decodable from the output so far
    Finish,    // and end the stream; no Encode afterwards
  };
  virtual ~Encoder() = default;
  // Compresses all of `in` and appends what comes out to `out`. An error
  // ("http: compress: gzip: ...") leaves the stream unusable: the output
  // so far is not a valid body any more, and nothing should follow it.
  virtual Error Encode(std::string_view in, Op op, OutBuffer& out) = 0;

  virtual ContentEncoding Coding() const noexcept = 0;
  // Whether Restart can ever succeed: the coding can start over and this
  // stream has not failed.
  virtual bool Restartable() const noexcept { return false; }
  // Forgets everything of the stream so far, wherever it stopped (ended,
  // cut off mid-body, failed to flush), and starts a new one for `level`
  // and `size` (as NewEncoder takes them) exactly as a new encoder would:
  // the output is the same bytes. False when this one cannot serve them
  // (its window is of another size): it is then left as it was.
  virtual bool Restart(int /*level*/, int64_t /*size*/) { return false; }
  // About the memory a restartable encoder holds now, in bytes (what the
  // pool bounds).
  virtual size_t Footprint() const noexcept = 0;
};

// A compressor for `coding` at `level` (already checked against the
// coding's range), or null when it cannot be set up (no memory). A
// positive `size` is the body's exact length, which lets the coding
// choose smaller windows and tables for small bodies (zstd refuses to end
// a stream of another length); 0: unknown.
std::unique_ptr<Encoder> NewEncoder(ContentEncoding coding, int level, int64_t size);

// The error an encoder reports: "http: compress: <coding>: <what>".
Error CompressError(std::string_view coding, std::string_view what);

// Room the encoders ask of their output per step: enough for a few
// library calls per 64 KiB of input, small enough to stay bounded.
inline constexpr size_t kEncodeStep = 16 * 1024;
// At the end of a stream, room for all that can come out at once, so that
// a body written whole is one library call; but not past this, so that a
// large last write costs no room of its own size.
inline constexpr size_t kFinishRoomLimit = 256 * 1024;

}  // namespace velport::http::internal
