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

#include "support/h2_frames.h"

namespace {

// The frame builder the session's tests use.
using Seed = velport::testing::H2Frames;
using Fields = Seed::Fields;
constexpr uint8_t kHeaders = Seed::kHeaders, kPriority = Seed::kPriority, kContinuation = Seed::kContinuation,
                  kEndStream = Seed::kEndStream, kEndHeaders = Seed::kEndHeaders;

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
    for (const char* p : paths) s.Request(id += 2, "GET", p, true, {{"cookie", "a=1"}, {"cookie", "b=2"}});
    s.Request(id += 2, "HEAD", "/big", true);
    ok &= Write(dir, "several", s);
  }
  {
    Seed s;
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
    s.Settings().SettingsAck().Request(1, "GET", "/", true, {{"x-large", std::string(1500, 'l')}}).Request(
        3, "GET", "/", true);
    ok &= Write(dir, "too_large", s);
  }
  {
    // One stored field referred to again and again: far over the limit.
    Seed s;
    s.Settings().SettingsAck();
    Fields f = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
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
    s.Frame(kHeaders, kEndStream, 1, block.substr(0, half)).Frame(kContinuation, kEndHeaders, 1, block.substr(half));
    ok &= Write(dir, "continuation", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "POST", "/r", false, {{"expect", "100-continue"}}).Data(1, "body", false);
    s.Headers(1, {{"x-trailer", "t"}}, true);
    ok &= Write(dir, "expect_trailers", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "PUT", "/r", false).Data(1, std::string(3000, 'd'), false);
    std::string prio;
    Seed::Be(prio, 0, 4);
    prio.push_back(16);
    s.Frame(kPriority, 0, 3, prio).Frame(0x20, 0, 0, "unknown").Rst(1, NGHTTP2_CANCEL);
    ok &= Write(dir, "reset_upload", s);
  }
  {
    Seed s;
    s.Settings().SettingsAck().Request(1, "CONNECT", "", true);
    ok &= Write(dir, "odd_request", s);
  }
  {
    // An extended CONNECT: a tunnel with bytes both ways, then its end.
    Seed s;
    s.Settings().SettingsAck().Request(1, "CONNECT", "/chat", false, {{":protocol", "websocket"}});
    s.Data(1, "ping", false).Data(1, std::string(2000, 't'), false).Data(1, "", true);
    ok &= Write(dir, "extended_connect", s);
  }
  {
    // A stream id the client skipped, used after a higher one: the
    // connection ends.
    Seed s;
    s.Settings().SettingsAck().Request(5, "GET", "/", true).Request(3, "GET", "/", true);
    ok &= Write(dir, "skipped_id", s);
  }
  {
    // A new initial window that takes an open stream's past the maximum.
    Seed s;
    s.Settings().SettingsAck().Request(1, "GET", "/big", true).WindowUpdate(1, 0x7fffffff - 65535)
        .Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}});
    ok &= Write(dir, "window_overflow", s);
  }
  {
    // Userinfo in :authority, a host field naming another: malformed.
    Seed s;
    s.Settings().SettingsAck().Request(1, "GET", "/", true, {}, "u:p@evil.test")
        .Request(3, "GET", "/", true, {{"host", "evil.test"}}).Request(5, "GET", "/", true, {{"host", "example.test"}});
    ok &= Write(dir, "authority", s);
  }
  {
    // Blocks of many one-byte references: cheap to send, costly to hold.
    Seed s;
    s.Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}).SettingsAck();
    for (uint32_t id = 1; id < 12; id += 2) s.Request(id, "GET", "/", true, Fields(24, {"a", "b"}));
    ok &= Write(dir, "tiny_fields", s);
  }
  return ok ? 0 : 1;
}
