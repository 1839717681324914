#include "velport/http/internal/encoding/gzip_encoder.h"

#include <zlib.h>

#include <algorithm>

namespace velport::http::internal {
namespace {

// The smallest window that reaches back over the whole body (matches
// never reach further than its start anyway) and a hash table to match it.
// zlib keeps its last 262 bytes (MIN_LOOKAHEAD) out of reach: a window of
// exactly the body's size would miss matches with the body's first bytes.
constexpr int64_t kLookahead = 262;

struct Shape {
  int wbits = 15;
  int memLevel = 8;
  bool operator==(const Shape&) const = default;
};

Shape ShapeFor(int64_t sizeHint) noexcept {
  Shape s;
  if (sizeHint > 0) {
    while (s.wbits > 9 && (int64_t{1} << (s.wbits - 1)) - kLookahead >= sizeHint) --s.wbits;
    s.memLevel = std::max(1, std::min(8, s.wbits - 7));
  }
  return s;
}

class GzipEncoder final : public Encoder {
 public:
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&z_);
  }
  bool Init(int level, int64_t sizeHint) {
    shape_ = ShapeFor(sizeHint);
    level_ = level;
    // +16: a gzip header and trailer around the deflate stream.
    ready_ = deflateInit2(&z_, level, Z_DEFLATED, shape_.wbits + 16, shape_.memLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }

  ContentEncoding Coding() const noexcept override { return ContentEncoding::Gzip; }
  bool Restartable() const noexcept override { return ready_ && !failed_; }

  bool Restart(int level, int64_t sizeHint) override {
    if (!Restartable() || !(ShapeFor(sizeHint) == shape_)) return false;
    // Back to the state deflateInit2 left, the window and hash forgotten;
    // the level changes before any input, where deflateParams compresses
    // nothing.
    if (deflateReset(&z_) != Z_OK) return false;
    if (level != level_) {
      if (deflateParams(&z_, level, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      level_ = level;
    }
    return true;
  }

  size_t Footprint() const noexcept override {
    const size_t w = size_t{1} << shape_.wbits;
    const size_t hash = size_t{1} << (shape_.memLevel + 7);
    const size_t lit = size_t{1} << (shape_.memLevel + 6);
    // Window (two of it), prev and head chains, the pending buffer, and
    // about 6 KiB of zlib's own state.
    return 2 * w + 2 * w + 2 * hash + 4 * lit + 6 * 1024;
  }

  Error Encode(std::string_view in, Op op, OutBuffer& out) override {
    if (failed_) return CompressError("gzip", "stream already failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const int flush = op == Op::Finish ? Z_FINISH : op == Op::Flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    // At the end, room for all of it at once (deflateBound, and a little
    // for what an earlier step left pending).
    size_t step = kEncodeStep;
    if (flush == Z_FINISH) {
      const size_t bound = deflateBound(&z_, static_cast<uLong>(in.size())) + 64;
      if (bound > step && bound <= kFinishRoomLimit) step = bound;
    }
    for (;;) {
      char* room = out.Room(step);
      z_.next_out = reinterpret_cast<Bytef*>(room);
      z_.avail_out = static_cast<uInt>(step);
      const uInt inBefore = z_.avail_in;
      const int rc = deflate(&z_, flush);
      const size_t produced = step - z_.avail_out;
      out.Commit(produced);
      if (rc == Z_STREAM_END) return {};
      // Z_BUF_ERROR only says that no progress was possible, which a
      // flush with nothing pending may meet; anything else is a fault,
      // and so is no progress with room to spare (it would never end).
      const bool stuck = rc == Z_BUF_ERROR && produced == 0 && z_.avail_in == inBefore &&
                         (z_.avail_in != 0 || flush == Z_FINISH);
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || stuck) {
        failed_ = true;
        return CompressError("gzip", z_.msg != nullptr ? z_.msg : "deflate failed");
      }
      // Room left over means deflate took all the input and, for a flush,
      // wrote all it had.
      if (z_.avail_in == 0 && z_.avail_out != 0 && flush != Z_FINISH) return {};
      step = kEncodeStep;
    }
  }

 private:
  z_stream z_{};
  Shape shape_;
  int level_ = 0;
  bool ready_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Encoder> NewGzipEncoder(int level, int64_t sizeHint) {
  auto e = std::make_unique<GzipEncoder>();
  if (!e->Init(level, sizeHint)) return nullptr;
  return e;
}

}  // namespace velport::http::internal
