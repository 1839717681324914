#include "velport/http/internal/ws/deflate.h"

#include <algorithm>
#include <new>

namespace velport::http::internal::ws {

namespace {

constexpr std::string_view kTail("\x00\x00\xff\xff", 4);
constexpr size_t kChunk = 16 * 1024;

Bytef* In(std::string_view s) { return reinterpret_cast<Bytef*>(const_cast<char*>(s.data())); }

}  // namespace

Deflater::Deflater(int windowBits, bool noContextTakeover, int level) : noContextTakeover_(noContextTakeover) {
  // memLevel 8 is zlib's default; a negative window means raw DEFLATE.
  if (deflateInit2(&z_, level, Z_DEFLATED, -std::clamp(windowBits, 9, 15), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

Deflater::~Deflater() { deflateEnd(&z_); }

void Deflater::Compress(std::string_view in, std::string* out) {
  const size_t start = out->size();
  z_.next_in = In(in);
  z_.avail_in = static_cast<uInt>(in.size());
  // One pass per chunk of room; sync flush ends on a byte boundary with
  // an empty stored block, the tail that comes off.
  do {
    const size_t at = out->size();
    const size_t room = std::max(kChunk, std::min<size_t>(deflateBound(&z_, z_.avail_in), 1 << 20));
    out->resize(at + room);
    z_.next_out = reinterpret_cast<Bytef*>(out->data() + at);
    z_.avail_out = static_cast<uInt>(room);
    (void)deflate(&z_, Z_SYNC_FLUSH);  // no error is possible with a valid stream and room
    out->resize(at + room - z_.avail_out);
  } while (z_.avail_out == 0 || z_.avail_in != 0);
  if (out->size() - start >= kTail.size() && std::string_view(*out).substr(out->size() - kTail.size()) == kTail)
    out->resize(out->size() - kTail.size());
  if (noContextTakeover_) deflateReset(&z_);
}

Inflater::Inflater(bool noContextTakeover) : noContextTakeover_(noContextTakeover) {
  if (inflateInit2(&z_, -15) != Z_OK) throw std::bad_alloc();
}

Inflater::~Inflater() { inflateEnd(&z_); }

Inflater::Status Inflater::Feed(std::string_view in, std::string* out, size_t limit) {
  z_.next_in = In(in);
  z_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    // Room for one byte past the limit, which tells that it is passed.
    if (out->size() > limit) return Status::TooBig;
    const size_t room = std::min(kChunk, limit + 1 - out->size());
    const size_t at = out->size();
    out->resize(at + room);
    z_.next_out = reinterpret_cast<Bytef*>(out->data() + at);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z_, Z_SYNC_FLUSH);
    out->resize(at + room - z_.avail_out);
    if (out->size() > limit) return Status::TooBig;
    if (rc == Z_STREAM_END) {
      // A final block (BFINAL): what follows in this message starts a
      // new stream, as the sender's did.
      if (inflateReset(&z_) != Z_OK) return Status::Bad;
      if (z_.avail_in == 0) return Status::Ok;
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (z_.avail_in == 0) return Status::Ok;  // all taken, nothing more to give
      if (z_.avail_out != 0) return Status::Bad;
      continue;
    }
    if (rc != Z_OK) return Status::Bad;
    if (z_.avail_in == 0 && z_.avail_out != 0) return Status::Ok;
  }
}

Inflater::Status Inflater::Finish(std::string* out, size_t limit) {
  const Status s = Feed(kTail, out, limit);
  if (s == Status::Ok && noContextTakeover_) inflateReset(&z_);
  return s;
}

}  // namespace velport::http::internal::ws
