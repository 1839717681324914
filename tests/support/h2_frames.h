// Raw HTTP/2 client frames, for inputs that a well-behaved client library
// would never send: the bytes after the connection preface, header blocks
// encoded by nghttp2's own HPACK encoder (one encoder per builder, so later
// blocks refer to its dynamic table). Used by the session's tests and by
// the fuzzer's seed writer; header-only, nothing but nghttp2.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velport::testing {

class H2Frames {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  enum : uint8_t { kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                   kWindowUpdate = 8, kContinuation = 9 };
  enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

  H2Frames() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~H2Frames() { nghttp2_hd_deflate_del(deflater_); }
  H2Frames(const H2Frames&) = delete;
  H2Frames& operator=(const H2Frames&) = delete;

  static void Be(std::string& s, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  H2Frames& Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    Be(bytes_, static_cast<uint32_t>(payload.size()), 3);
    bytes_.push_back(static_cast<char>(type));
    bytes_.push_back(static_cast<char>(flags));
    Be(bytes_, stream & 0x7fffffff, 4);
    bytes_ += payload;
    return *this;
  }
  H2Frames& Settings(std::vector<std::pair<uint16_t, uint32_t>> entries = {}) {
    std::string p;
    for (auto [id, v] : entries) {
      Be(p, id, 2);
      Be(p, v, 4);
    }
    return Frame(kSettings, 0, 0, p);
  }
  H2Frames& SettingsAck() { return Frame(kSettings, kAck, 0, ""); }
  std::string Block(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                            nva.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  // A header block, in CONTINUATION frames past the default frame size.
  H2Frames& Headers(uint32_t stream, const Fields& fields, bool endStream) {
    constexpr size_t kMaxFrame = 16384;
    const std::string block = Block(fields);
    const uint8_t end = endStream ? kEndStream : 0;
    if (block.size() <= kMaxFrame) return Frame(kHeaders, static_cast<uint8_t>(kEndHeaders | end), stream, block);
    Frame(kHeaders, end, stream, block.substr(0, kMaxFrame));
    for (size_t off = kMaxFrame; off < block.size(); off += kMaxFrame) {
      const bool last = off + kMaxFrame >= block.size();
      Frame(kContinuation, last ? kEndHeaders : 0, stream, block.substr(off, kMaxFrame));
    }
    return *this;
  }
  // A request with the four pseudo-header fields, then `extra`.
  H2Frames& Request(uint32_t stream, const std::string& method, const std::string& path, bool endStream,
                    Fields extra = {}, const std::string& authority = "example.test") {
    Fields f = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    for (auto& e : extra) f.push_back(std::move(e));
    return Headers(stream, f, endStream);
  }
  H2Frames& Data(uint32_t stream, const std::string& body, bool endStream) {
    return Frame(kData, endStream ? kEndStream : 0, stream, body);
  }
  H2Frames& WindowUpdate(uint32_t stream, uint32_t n) {
    std::string p;
    Be(p, n, 4);
    return Frame(kWindowUpdate, 0, stream, p);
  }
  H2Frames& Rst(uint32_t stream, uint32_t code) {
    std::string p;
    Be(p, code, 4);
    return Frame(kRst, 0, stream, p);
  }
  H2Frames& Ping(bool ack = false) { return Frame(kPing, ack ? kAck : 0, 0, "fuzzping"); }
  H2Frames& Goaway(uint32_t last, uint32_t code) {
    std::string p;
    Be(p, last, 4);
    Be(p, code, 4);
    return Frame(kGoaway, 0, 0, p);
  }
  const std::string& Bytes() const { return bytes_; }
  // Hands the bytes built so far over and starts afresh (the encoder's
  // table stays: the peer's decoder keeps it too).
  std::string Take() { return std::exchange(bytes_, {}); }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string bytes_;
};

// One frame as the server sent it.
struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // RST_STREAM's and GOAWAY's error code.
  uint32_t Code() const {
    const size_t at = type == H2Frames::kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<uint8_t>(payload[i]);
    return v;
  }
};

// Splits the frames off the front of `bytes`; a partial frame stays.
inline std::vector<H2Frame> SplitFrames(std::string& bytes) {
  std::vector<H2Frame> out;
  size_t off = 0;
  while (bytes.size() - off >= 9) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[off + i])); };
    const uint32_t len = b(0) << 16 | b(1) << 8 | b(2);
    if (bytes.size() - off < 9 + len) break;
    H2Frame f;
    f.type = static_cast<uint8_t>(b(3));
    f.flags = static_cast<uint8_t>(b(4));
    f.stream = (b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8);
    f.payload = bytes.substr(off + 9, len);
    out.push_back(std::move(f));
    off += 9 + len;
  }
  bytes.erase(0, off);
  return out;
}

}  // namespace velport::testing
