/*
 * Decodes gzip, br or zstd data through zlib, Brotli or zstd, either piece by piece or as one
 * whole body. The constructor sets up the one decoder that the coding names, and each feed drains
 * it through a fixed buffer into the caller's string. The ended and failed flags carry over
 * between feeds: failure is final, and after the end only empty input is accepted.
 */
#include "support/decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace velport::testing {

struct StreamDecoder::State {
  std::string coding;
  z_stream z{};
  BrotliDecoderState* br = nullptr;
  ZSTD_DStream* zs = nullptr;
  bool ended = false;
  bool failed = false;
};

StreamDecoder::StreamDecoder(std::string_view coding) : s_(std::make_unique<State>()) {
  s_->coding = std::string(coding);
  if (coding == "gzip") {
    // 15 is the largest window (32 KB); adding 16 makes zlib accept only the gzip wrapper.
    s_->failed = inflateInit2(&s_->z, 15 + 16) != Z_OK;
  } else if (coding == "br") {
    s_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    s_->failed = s_->br == nullptr;
  } else if (coding == "zstd") {
    s_->zs = ZSTD_createDStream();
    s_->failed = s_->zs == nullptr;
  } else {
    s_->failed = true;
  }
}

StreamDecoder::~StreamDecoder() {
  if (s_->coding == "gzip") inflateEnd(&s_->z);
  if (s_->br) BrotliDecoderDestroyInstance(s_->br);
  if (s_->zs) ZSTD_freeDStream(s_->zs);
}

bool StreamDecoder::Ended() const { return s_->ended; }

// Appends to `out` without clearing it, so output decoded before an error stays there even when
// this returns false.
bool StreamDecoder::Feed(std::string_view in, std::string& out) {
  State& s = *s_;
  if (s.failed) return false;
  if (s.ended) {
    s.failed = !in.empty();  // nothing may follow the end
    return !s.failed;
  }
  char buf[16384];
  if (s.coding == "gzip") {
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      s.z.next_out = reinterpret_cast<Bytef*>(buf);
      s.z.avail_out = sizeof buf;
      const int rc = inflate(&s.z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - s.z.avail_out);
      if (rc == Z_STREAM_END) {
        s.ended = true;
        s.failed = s.z.avail_in != 0;
        return !s.failed;
      }
      // Z_BUF_ERROR only means no progress was possible, as when output filled `buf` exactly and
      // the extra round finds nothing left.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return !(s.failed = true);
      // A full `buf` may leave output inside zlib, so the loop goes on even with all input taken.
      if (s.z.avail_in == 0 && s.z.avail_out != 0) return true;
    }
  }
  if (s.coding == "br") {
    size_t availIn = in.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    for (;;) {
      size_t availOut = sizeof buf;
      uint8_t* nextOut = reinterpret_cast<uint8_t*>(buf);
      const BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(s.br, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      out.append(buf, sizeof buf - availOut);
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        s.ended = true;
        s.failed = availIn != 0;
        return !s.failed;
      }
      if (rc == BROTLI_DECODER_RESULT_ERROR) return !(s.failed = true);
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  // Only zstd gets here: an unknown coding has `failed` set from construction.
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    const size_t rc = ZSTD_decompressStream(s.zs, &ob, &ib);
    out.append(buf, ob.pos);
    if (ZSTD_isError(rc)) return !(s.failed = true);
    if (rc == 0) {
      // One frame is the whole body.
      s.ended = true;
      s.failed = ib.pos != ib.size;
      return !s.failed;
    }
    if (ib.pos == ib.size && ob.pos < ob.size) return true;
  }
}

std::optional<std::string> Decode(std::string_view coding, std::string_view body) {
  StreamDecoder d(coding);
  std::string out;
  // Truncated input feeds without error, so only Ended() tells it from a complete stream.
  if (!d.Feed(body, out) || !d.Ended()) return std::nullopt;
  return out;
}

}  // namespace velport::testing
