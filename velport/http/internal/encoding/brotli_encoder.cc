#include "velport/http/internal/encoding/brotli_encoder.h"

#include <brotli/encode.h>

#include <algorithm>

namespace velport::http::internal {
namespace {

constexpr int kMaxWindowBits = 19;

class BrotliEncoder final : public Encoder {
 public:
  ~BrotliEncoder() override {
    if (s_ != nullptr) BrotliEncoderDestroyInstance(s_);
  }
  bool Init(int level, int64_t sizeHint) {
    s_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (s_ == nullptr) return false;
    int wbits = kMaxWindowBits;
    if (sizeHint > 0)
      while (wbits > BROTLI_MIN_WINDOW_BITS && (int64_t{1} << (wbits - 1)) >= sizeHint) --wbits;
    bool ok = BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(level)) &&
              BrotliEncoderSetParameter(s_, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(wbits));
    if (ok && sizeHint > 0)
      ok = BrotliEncoderSetParameter(s_, BROTLI_PARAM_SIZE_HINT,
                                     static_cast<uint32_t>(std::min<int64_t>(sizeHint, 1 << 30)));
    return ok;
  }

  ContentEncoding Coding() const noexcept override { return ContentEncoding::Brotli; }
  // libbrotlienc has no reset: an instance serves one stream, so none is
  // kept for the next response (making one costs an allocation; its
  // tables are allocated on first use either way).
  size_t Footprint() const noexcept override { return 0; }  // not pooled

  Error Encode(std::string_view in, Op op, OutBuffer& out) override {
    if (failed_) return CompressError("br", "stream already failed");
    const BrotliEncoderOperation bop = op == Op::Finish  ? BROTLI_OPERATION_FINISH
                                       : op == Op::Flush ? BROTLI_OPERATION_FLUSH
                                                         : BROTLI_OPERATION_PROCESS;
    size_t availIn = in.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    for (;;) {
      // No output buffer of ours: the encoder's own is taken below, which
      // spares a copy per step.
      size_t availOut = 0;
      if (!BrotliEncoderCompressStream(s_, bop, &availIn, &nextIn, &availOut, nullptr, nullptr)) {
        failed_ = true;
        return CompressError("br", "encoder failed");
      }
      size_t n = 0;
      const uint8_t* p = BrotliEncoderTakeOutput(s_, &n);
      out.Append(std::string_view(reinterpret_cast<const char*>(p), n));
      if (availIn == 0 && !BrotliEncoderHasMoreOutput(s_)) {
        if (bop != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(s_)) return {};
      }
    }
  }

 private:
  BrotliEncoderState* s_ = nullptr;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Encoder> NewBrotliEncoder(int level, int64_t sizeHint) {
  auto e = std::make_unique<BrotliEncoder>();
  if (!e->Init(level, sizeHint)) return nullptr;
  return e;
}

}  // namespace velport::http::internal
