#include "velport/http/internal/encoding/zstd_encoder.h"

#include <zstd.h>

namespace velport::http::internal {
namespace {

constexpr int kMaxWindowLog = 19;
constexpr int kMinWindowLog = 10;  // zstd's smallest

class ZstdEncoder final : public Encoder {
 public:
  ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
  bool Init(int level, int64_t sizeHint) {
    c_ = ZSTD_createCCtx();
    if (c_ == nullptr) return false;
    int wlog = kMaxWindowLog;
    if (sizeHint > 0)
      while (wlog > kMinWindowLog && (int64_t{1} << (wlog - 1)) >= sizeHint) --wlog;
    // A known size also shrinks the hash and chain tables, which at level
    // 3 would otherwise be some 768 KiB to set up for every response.
    return !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_windowLog, wlog)) &&
           (sizeHint <= 0 || !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c_, static_cast<unsigned long long>(sizeHint))));
  }

  Error Encode(std::string_view in, Op op, std::string& out) override {
    if (failed_) return CompressError("zstd", "stream already failed");
    const ZSTD_EndDirective mode = op == Op::Finish ? ZSTD_e_end : op == Op::Flush ? ZSTD_e_flush : ZSTD_e_continue;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      const size_t old = out.size();
      out.resize(old + kEncodeStep);
      ZSTD_outBuffer ob{out.data() + old, kEncodeStep, 0};
      const size_t left = ZSTD_compressStream2(c_, &ob, &ib, mode);
      out.resize(old + ob.pos);
      if (ZSTD_isError(left)) {
        failed_ = true;
        return CompressError("zstd", ZSTD_getErrorName(left));
      }
      // For a flush or the end, `left` counts what is still to come out.
      if (mode == ZSTD_e_continue ? ib.pos == ib.size : left == 0) return {};
    }
  }

 private:
  ZSTD_CCtx* c_ = nullptr;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Encoder> NewZstdEncoder(int level, int64_t sizeHint) {
  auto e = std::make_unique<ZstdEncoder>();
  if (!e->Init(level, sizeHint)) return nullptr;
  return e;
}

}  // namespace velport::http::internal
