// Writes the seeds of fuzz_h2 into a directory: client frames after the
// connection preface, header blocks encoded by nghttp2's own HPACK encoder
// (one per seed, so that later blocks refer to its dynamic table).
//   make_h2_seeds DIR
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum : uint8_t { kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                 kWindowUpdate = 8, kContinuation = 9 };
// kEndStream and kAck are the same bit: it ends the stream on DATA and HEADERS, and acknowledges
// on SETTINGS and PING.
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

// Appends the low `bytes` bytes of v, highest first: Be(s, 11, 3) adds 00 00 0b.
void Be(std::string& s, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds one client byte stream. The calls that add frames append in order and return *this for
// chaining; they share one encoder, whose dynamic table ties each header block to those before it.
// The destructor frees the encoder, so a Seed is handed on by reference.
class Seed {
 public:
  Seed() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~Seed() { nghttp2_hd_deflate_del(deflater_); }

  // Writes the nine-byte frame header, then the payload: Data(1, "world", true) gives length 00 00
  // 05, type 00, flags 01, stream 00 00 00 01 and five bytes. The mask clears the reserved top
  // bit.
  Seed& Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    Be(bytes_, static_cast<uint32_t>(payload.size()), 3);
    bytes_.push_back(static_cast<char>(type));
    bytes_.push_back(static_cast<char>(flags));
    Be(bytes_, stream & 0x7fffffff, 4);
    bytes_ += payload;
    return *this;
  }
  Seed& Settings(std::vector<std::pair<uint16_t, uint32_t>> entries = {}) {
    std::string p;
    for (auto [id, v] : entries) {
      Be(p, id, 2);
      Be(p, v, 4);
    }
    return Frame(kSettings, 0, 0, p);
  }
  Seed& SettingsAck() { return Frame(kSettings, kAck, 0, ""); }
  // Encoding changes the dynamic table, so blocks must be sent in the order they are made, with
  // none left out, or the server's decoder falls out of step.
  std::string Block(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // The bound is the largest size the block can take; the buffer is then cut to what was
    // written, and a failed encode gives an empty block.
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                            nva.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  Seed& Headers(uint32_t stream, const Fields& fields, bool endStream) {
    return Frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream, Block(fields));
  }
  Seed& Request(uint32_t stream, const std::string& method, const std::string& path, bool endStream,
                Fields extra = {}) {
    Fields f = {{":method", method}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
    for (auto& e : extra) f.push_back(std::move(e));
    return Headers(stream, f, endStream);
  }
  Seed& Data(uint32_t stream, const std::string& body, bool endStream) {
    return Frame(kData, endStream ? kEndStream : 0, stream, body);
  }
  Seed& WindowUpdate(uint32_t stream, uint32_t n) {
    std::string p;
    Be(p, n, 4);
    return Frame(kWindowUpdate, 0, stream, p);
  }
  Seed& Rst(uint32_t stream, uint32_t code) {
    std::string p;
    Be(p, code, 4);
    return Frame(kRst, 0, stream, p);
  }
  Seed& Ping(bool ack = false) { return Frame(kPing, ack ? kAck : 0, 0, "fuzzping"); }
  Seed& Goaway(uint32_t last, uint32_t code) {
    std::string p;
    Be(p, last, 4);
    Be(p, code, 4);
    return Frame(kGoaway, 0, 0, p);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string bytes_;
};

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  return static_cast<bool>(f);
}

// Each seed twice: the target starts handlers at once for an even length
// and after the whole input for an odd one; a trailing frame of an unknown
// type (ignored by the server) flips the parity.
bool Write(const std::string& dir, const std::string& name, const Seed& s) {
  // The explicit length of 9 is needed because the literal holds NULs; being odd, it turns an even
  // size odd and an odd one even.
  const std::string other = s.Bytes() + std::string("\0\0\0\x20\0\0\0\0\0", 9);
  const bool odd = s.Bytes().size() % 2 == 1;
  return WriteFile(dir + "/" + name + (odd ? "_late" : "_now"), s.Bytes()) &&
         WriteFile(dir + "/" + name + (odd ? "_now" : "_late"), other);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_h2_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // `ok &=` runs Write even after a failure, so the later seeds are still written and the exit
  // status reports it at the end.
  bool ok = true;

  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "GET", "/", true);
    ok &= Write(dir, "get", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "POST", "/r", false, {{"content-length", "11"}}).Data(1, "hello ", false)
        .Data(1, "world", true);
    ok &= Write(dir, "post_body", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck();
    const char* paths[] = {"/", "/big", "/flush", "/throw", "/204", "/r", "/?q=1"};
    uint32_t id = 1;
    // Ids step before use: the seven paths get 3 to 15 and the HEAD below gets 17, odd and rising
    // as client streams must be.
    for (const char* p : paths) s.Request(id += 2, "GET", p, true, {{"cookie", "a=1"}, {"cookie", "b=2"}});
    s.Request(id += 2, "HEAD", "/big", true);
    ok &= Write(dir, "several", s);
  }
  {
    Seed s;
    // The "/big" handler of fuzz_h2 writes 3 * 6000 = 18000 bytes, far over a window of 100. The
    // update of 40000 makes room for stream 1, while stream 3 gets none and is reset.
    s.Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 100}, {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}})
        .SettingsAck()
        .Ping()
        .Request(1, "GET", "/big", true)
        .Request(3, "GET", "/big", true)
        .WindowUpdate(0, 1 << 20)
        .WindowUpdate(1, 40000)
        .Rst(3, NGHTTP2_CANCEL)
        .Ping(true)
        .Goaway(0, NGHTTP2_NO_ERROR);
    ok &= Write(dir, "flow_control", s);
  }
  {
    // Responses held by a closed window keep their streams, and their
    // header blocks, open: the later streams pass the connection budget.
    Seed s;
    s.Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}).SettingsAck();
    for (uint32_t id = 1; id < 20; id += 2) s.Request(id, "GET", "/big", true, {{"x-fill", std::string(800, 'f')}});
    ok &= Write(dir, "budget", s);
  }
  {
    Seed s;
    // The 1500-byte value passes the limit of 1024 that fuzz_h2 sets; the plain request on stream
    // 3 can then be read only if the refused block still went through the HPACK decoder.
    s.Settings().SettingsAck().Request(1, "GET", "/", true, {{"x-large", std::string(1500, 'l')}}).Request(
        3, "GET", "/", true);
    ok &= Write(dir, "too_large", s);
  }
  {
    // One stored field referred to again and again: far over the limit.
    Seed s;
    s.Settings().SettingsAck();
    Fields f = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
    // 200 values of 100 bytes decode to 20000, against a limit of 1024 in fuzz_h2.
    for (int i = 0; i < 200; ++i) f.emplace_back("x-bomb", std::string(100, 'z'));
    s.Headers(1, f, true);
    ok &= Write(dir, "hpack_bomb", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck();
    const std::string block =
        s.Block({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/flush"}});
    const size_t half = block.size() / 2;
    // END_STREAM belongs to HEADERS while END_HEADERS waits for the CONTINUATION, which must come
    // directly after it; the cut may fall inside a field.
    s.Frame(kHeaders, kEndStream, 1, block.substr(0, half)).Frame(kContinuation, kEndHeaders, 1, block.substr(half));
    ok &= Write(dir, "continuation", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "POST", "/r", false, {{"expect", "100-continue"}}).Data(1, "body", false);
    // The body is left open above so that this second block, with no pseudo-header fields, can end
    // the stream as trailers.
    s.Headers(1, {{"x-trailer", "t"}}, true);
    ok &= Write(dir, "expect_trailers", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "PUT", "/r", false).Data(1, std::string(3000, 'd'), false);
    std::string prio;
    Be(prio, 0, 4);
    prio.push_back(16);
    s.Frame(kPriority, 0, 3, prio).Frame(0x20, 0, 0, "unknown").Rst(1, NGHTTP2_CANCEL);
    ok &= Write(dir, "reset_upload", s);
  }
  {
    Seed s;
    // Request still adds :scheme and an empty :path, which a plain CONNECT must leave out, so this
    // seed exercises a malformed request.
    s.Settings().SettingsAck().Request(1, "CONNECT", "", true);
    ok &= Write(dir, "odd_request", s);
  }
  return ok ? 0 : 1;
}
