#include "velport/http/internal/encoding/encoder.h"

#include <string>
#include <utility>

#include "velport/http/internal/encoding/brotli_encoder.h"
#include "velport/http/internal/encoding/gzip_encoder.h"
#include "velport/http/internal/encoding/zstd_encoder.h"

namespace velport::http::internal {

std::unique_ptr<Encoder> NewEncoder(ContentEncoding coding, int level, int64_t sizeHint) {
  switch (coding) {
    case ContentEncoding::Gzip: return NewGzipEncoder(level, sizeHint);
    case ContentEncoding::Brotli: return NewBrotliEncoder(level, sizeHint);
    case ContentEncoding::Zstd: return NewZstdEncoder(level, sizeHint);
  }
  return nullptr;
}

}  // namespace velport::http::internal

namespace velport::http {

// Declared in compress.h, defined beside the encoders that the names stand
// for, so that the folder below the wrapper needs nothing from above.
std::string_view ContentEncodingName(ContentEncoding e) noexcept {
  switch (e) {
    case ContentEncoding::Zstd: return "zstd";
    case ContentEncoding::Brotli: return "br";
    case ContentEncoding::Gzip: return "gzip";
  }
  return {};
}

}  // namespace velport::http

namespace velport::http::internal {

Error CompressError(std::string_view coding, std::string_view what) {
  std::string msg = "http: compress: ";
  msg.append(coding);
  msg.append(": ");
  msg.append(what);
  return Error::New(std::move(msg));
}

}  // namespace velport::http::internal
