// A multipart body through MultipartReader: the input's first byte picks
// the size of the pieces the body arrives in (and of the reads of each
// part), the rest is the body, boundary "XyZ". The parts, their bytes and
// the error must be what the body gives in one piece read whole: no
// delimiter is missed or made up where a read boundary falls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velport/http/multipart.h"

namespace {

using namespace velport::http;

class PieceBody final : public Body {
 public:
  PieceBody(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  velport::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// Everything the reader gives, in one text.
std::string Run(std::string_view body, size_t piece, size_t readSize) {
  PieceBody b(body, piece);
  Request r;
  r.Method = "POST";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Headers.Add("Content-Type", "multipart/form-data; boundary=XyZ");
  r.body = &b;
  MultipartOptions o;
  o.MaxParts = 20;
  o.MaxPartHeaderBytes = 200;
  MultipartReader mr(r, o);
  std::string out;
  std::string buf(readSize, '\0');
  for (;;) {
    auto [part, err] = mr.NextPart();
    if (err) return out + "!" + err.Message();
    if (part == nullptr) return out;
    for (const auto& [k, v] : part->Headers.Fields()) out += k + ":" + v + "\n";
    out += part->Name + "|" + part->FileName + "|" + (part->HasFileName ? "F" : "-") + "|";
    for (;;) {
      auto [n, rerr] = part->Read(buf.data(), buf.size());
      out.append(buf.data(), n);
      if (rerr) return out + "!" + rerr.Message();
      if (n == 0) break;
    }
    out += ";";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = Run(body, body.size() + 1, body.size() + 1);
  if (Run(body, piece, piece) != whole || Run(body, 1, 7) != whole) {
    std::fprintf(stderr, "fuzz_multipart: the result depends on where the reads fall\n");
    std::abort();
  }
  return 0;
}
