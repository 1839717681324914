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
    return c_ != nullptr && Configure(level, sizeHint);
  }

  ContentEncoding Coding() const noexcept override { return ContentEncoding::Zstd; }
  bool Restartable() const noexcept override { return c_ != nullptr && !failed_; }

  // The context keeps its workspace across a reset and reuses it for any
  // parameters it fits (zstd frees one that stays far too large), so one
  // context serves every level and size.
  bool Restart(int level, int64_t sizeHint) override {
    if (!Restartable()) return false;
    if (ZSTD_isError(ZSTD_CCtx_reset(c_, ZSTD_reset_session_and_parameters))) return false;
    if (!Configure(level, sizeHint)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  size_t Footprint() const noexcept override { return ZSTD_sizeof_CCtx(c_); }

  Error Encode(std::string_view in, Op op, OutBuffer& out) override {
    if (failed_) return CompressError("zstd", "stream already failed");
    const ZSTD_EndDirective mode = op == Op::Finish ? ZSTD_e_end : op == Op::Flush ? ZSTD_e_flush : ZSTD_e_continue;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    // At the end, room for all of it at once: a body known whole is then
    // compressed in one call, without zstd's own staging buffers.
    size_t step = kEncodeStep;
    if (mode == ZSTD_e_end) {
      const size_t bound = ZSTD_compressBound(in.size());
      if (bound > step && bound <= kFinishRoomLimit) step = bound;
    }
    for (;;) {
      ZSTD_outBuffer ob{out.Room(step), step, 0};
      const size_t left = ZSTD_compressStream2(c_, &ob, &ib, mode);
      out.Commit(ob.pos);
      if (ZSTD_isError(left)) {
        failed_ = true;
        return CompressError("zstd", ZSTD_getErrorName(left));
      }
      // For a flush or the end, `left` counts what is still to come out.
      if (mode == ZSTD_e_continue ? ib.pos == ib.size : left == 0) return {};
      step = kEncodeStep;
    }
  }

 private:
  bool Configure(int level, int64_t sizeHint) {
    int wlog = kMaxWindowLog;
    if (sizeHint > 0)
      while (wlog > kMinWindowLog && (int64_t{1} << (wlog - 1)) >= sizeHint) --wlog;
    // A known size also shrinks the hash and chain tables, which at level
    // 3 would otherwise be some 768 KiB to set up for every response.
    return !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_windowLog, wlog)) &&
           (sizeHint <= 0 ||
            !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c_, static_cast<unsigned long long>(sizeHint))));
  }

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
