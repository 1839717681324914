#include "velport/http/internal/encoding/gzip_encoder.h"

#include <zlib.h>

#include <algorithm>

namespace velport::http::internal {
namespace {

class GzipEncoder final : public Encoder {
 public:
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&z_);
  }
  bool Init(int level, int64_t sizeHint) {
    // The smallest window that holds the whole body: matches never reach
    // further back than its start anyway.
    int wbits = 15, memLevel = 8;
    if (sizeHint > 0) {
      while (wbits > 9 && (int64_t{1} << (wbits - 1)) >= sizeHint) --wbits;
      memLevel = std::max(1, std::min(8, wbits - 7));
    }
    // +16: a gzip header and trailer around the deflate stream.
    ready_ = deflateInit2(&z_, level, Z_DEFLATED, wbits + 16, memLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }

  Error Encode(std::string_view in, Op op, std::string& out) override {
    if (failed_) return CompressError("gzip", "stream already failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const int flush = op == Op::Finish ? Z_FINISH : op == Op::Flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    for (;;) {
      const size_t old = out.size();
      out.resize(old + kEncodeStep);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z_.avail_out = static_cast<uInt>(kEncodeStep);
      const int rc = deflate(&z_, flush);
      const size_t produced = kEncodeStep - z_.avail_out;
      out.resize(old + produced);
      if (rc == Z_STREAM_END) return {};
      // Z_BUF_ERROR only says that no progress was possible, which a
      // flush with nothing pending may meet; anything else is a fault.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = true;
        return CompressError("gzip", z_.msg != nullptr ? z_.msg : "deflate failed");
      }
      // Room left over means deflate took all the input and, for a flush,
      // wrote all it had.
      if (z_.avail_in == 0 && z_.avail_out != 0 && flush != Z_FINISH) return {};
    }
  }

 private:
  z_stream z_{};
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
