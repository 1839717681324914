// The WebSocket codec in memory: client frames in, split at every byte,
// give the same messages and the same failure with its close code; the
// server's frames; permessage-deflate (RFC 7692's own examples, context
// takeover, the bound on what a message inflates to); the handshake's
// checks and negotiation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ws_script.h"
#include "velport/http/internal/ws/deflate.h"
#include "velport/http/internal/ws/frame_writer.h"
#include "velport/http/internal/ws/handshake.h"

namespace velport::http::internal {
namespace {

using testing::ClientFrame;
using testing::WsScript;

// The top four bits of a frame's first byte; the opcode fills the low four, so kFin | kText is
// 0x81. kRsv1 marks a compressed message: it needs the extension and belongs on the message's
// first frame alone.
constexpr uint8_t kFin = 0x80, kRsv1 = 0x40, kRsv2 = 0x20, kRsv3 = 0x10;
// Opcodes from 0x8 up are control frames. They may come between the fragments of a message, but
// may not be fragmented themselves or carry more than 125 bytes.
constexpr uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The payload is the code in two bytes, high one first, then the reason: 1000 is 03 e8. No code is
// refused here, so the violation cases can put reserved ones such as 1005 on the wire.
std::string Close(int code, std::string_view reason = {}) {
  std::string p = Bytes({code >> 8, code & 0xFF});
  p.append(reason);
  return ClientFrame(kFin | kClose, p);
}

// events is the full log expected from WsScript, one line for each message, control frame or
// failure, in order. Cases with compressed frames must set deflate, or RSV1 alone fails them with
// 1002.
struct Case {
  const char* name;
  std::string in;
  std::string events;
  size_t maxMessage = 1 << 20;
  bool deflate = false;
};

// A new WsScript for each run keeps one cut's state out of the next. Left out, b is an empty feed,
// which must change nothing.
std::string Run(const Case& c, std::string_view a, std::string_view b = {}) {
  WsScript s(c.maxMessage, c.deflate);
  s.Feed(a);
  s.Feed(b);
  return s.Events();
}

// The bytes whole, cut in two at every byte (of a long input: around its
// headers, and every 997th byte between), and one byte at a time.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(Run(c, c.in), c.events);
  for (size_t k = 1; k < c.in.size(); ++k) {
    // Each cut parses the whole input again, so a long one is sampled. The 70000-byte message is
    // 70014 bytes with its header and mask, and gets 63 cuts at the front, 63 at the back and 70
    // multiples of 997 between: 196 instead of 70013.
    if (c.in.size() >= 4096 && k >= 64 && k + 64 <= c.in.size() && k % 997 != 0) continue;
    ASSERT_EQ(Run(c, std::string_view(c.in).substr(0, k), std::string_view(c.in).substr(k)), c.events) << "cut at " << k;
  }
  // Single bytes put a boundary at every place within one run, which catches state lost over more
  // than two feeds. After a failure the remaining bytes are still fed, and must add no event.
  WsScript s(c.maxMessage, c.deflate);
  for (char ch : c.in) s.Feed(std::string_view(&ch, 1));
  EXPECT_EQ(s.Events(), c.events);
}

TEST(WsCodec, Messages) {
  const std::string big200(200, 'a'), big70k(70000, 'b');
  // A fragmented message is logged when its last frame is in, so a ping sent inside it comes
  // first. The UTF-8 check has to carry over frame boundaries, as a character may be split there.
  // The limit is inclusive: 3 + 2 bytes pass a limit of 5.
  const std::vector<Case> cases = {
      {"text", ClientFrame(kFin | kText, "Hello"), "text Hello\n"},
      {"binary", ClientFrame(kFin | kBinary, Bytes({0, 0xff, 0x10})), "binary 3 bytes \\x00\\xff\\x10\n"},
      {"empty text and binary", ClientFrame(kFin | kText, "") + ClientFrame(kFin | kBinary, ""),
       "text \nbinary 0 bytes \n"},
      {"16-bit length", ClientFrame(kFin | kText, big200), "text " + big200 + "\n"},
      {"64-bit length", ClientFrame(kFin | kBinary, big70k), "binary 70000 bytes bbbbbbbbbbbbbbbb\n"},
      {"a short length in a long form", ClientFrame(kFin | kText, "hi", true, 8), "text hi\n"},
      {"fragments with control frames between",
       ClientFrame(kText, "Hel") + ClientFrame(kFin | kPing, "p") + ClientFrame(kCont, "") +
           ClientFrame(kFin | kPong, "q") + ClientFrame(kFin | kCont, "lo"),
       "ping p\npong q\ntext Hello\n"},
      {"a character split across fragments",
       ClientFrame(kText, "\xce") + ClientFrame(kCont, "\xba\xe1\xbd") + ClientFrame(kFin | kCont, "\xb9\xcf\x83"),
       "text \\xce\\xba\\xe1\\xbd\\xb9\\xcf\\x83\n"},
      {"four-byte characters and the highest", ClientFrame(kFin | kText, "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
       "text \\xf0\\x9f\\x98\\x80\\xf4\\x8f\\xbf\\xbf\n"},
      {"control payloads of 125 bytes", ClientFrame(kFin | kPing, std::string(125, 'x')),
       "ping " + std::string(125, 'x') + "\n"},
      {"close with a code and reason", Close(1000, "bye"), "close 1000 bye\n"},
      {"close without a code", ClientFrame(kFin | kClose, ""), "close 1005 \n"},
      {"close codes of libraries and applications", Close(3000) + Close(4999), "close 3000 \nclose 4999 \n"},
      {"a message exactly at the limit", ClientFrame(kText, "abc") + ClientFrame(kFin | kCont, "de"), "text abcde\n",
       5},
  };
  for (const auto& c : cases) Check(c);
}

// Each violation, the close code it gets, and nothing after it.
TEST(WsCodec, ViolationsFailWithTheirCloseCode) {
  // The code tells the kind of fault: 1002 for framing, 1007 for bad text or bad compressed data,
  // 1009 for size. A fault counts as soon as it can be known: the frame over the limit is refused
  // from its first two bytes, which already say 6 against 5. The RSV1 cases with deflate on fail
  // for the bit's place, not for a missing extension.
  const std::vector<Case> cases = {
      {"unmasked", ClientFrame(kFin | kText, "x", false), "error 1002\n"},
      {"RSV1 without the extension", ClientFrame(kFin | kRsv1 | kText, "x"), "error 1002\n"},
      {"RSV2", ClientFrame(kFin | kRsv2 | kText, "x"), "error 1002\n"},
      {"RSV3", ClientFrame(kFin | kRsv3 | kBinary, "x"), "error 1002\n"},
      {"RSV1 on a continuation", ClientFrame(kText, "a") + ClientFrame(kFin | kRsv1 | kCont, "b"), "error 1002\n",
       1 << 20, true},
      {"RSV1 on a control frame", ClientFrame(kFin | kRsv1 | kPing, ""), "error 1002\n", 1 << 20, true},
      {"data opcode 3", ClientFrame(kFin | 0x3, ""), "error 1002\n"},
      {"control opcode 0xB", ClientFrame(kFin | 0xB, ""), "error 1002\n"},
      {"control frame of 126 bytes", ClientFrame(kFin | kPing, std::string(126, 'x')), "error 1002\n"},
      {"fragmented ping", ClientFrame(kPing, "x"), "error 1002\n"},
      {"64-bit length with its top bit",
       Bytes({kFin | kBinary, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), "error 1002\n"},
      {"a frame over the limit, told by its header", ClientFrame(kFin | kBinary, std::string(6, 'x')).substr(0, 2),
       "error 1009\n", 5},
      {"fragments over the limit", ClientFrame(kText, "abc") + ClientFrame(kFin | kCont, "def"), "error 1009\n", 5},
      {"continuation without a message", ClientFrame(kFin | kCont, "x"), "error 1002\n"},
      {"a new message inside a fragmented one", ClientFrame(kText, "a") + ClientFrame(kFin | kBinary, "b"),
       "error 1002\n"},
      {"text that is not UTF-8", ClientFrame(kFin | kText, "ok\xff"), "error 1007\n"},
      {"text ending inside a character", ClientFrame(kFin | kText, "\xce"), "error 1007\n"},
      {"an overlong form", ClientFrame(kFin | kText, "\xc0\xaf"), "error 1007\n"},
      {"a surrogate across fragments", ClientFrame(kText, "\xed") + ClientFrame(kFin | kCont, "\xa0\x80"),
       "error 1007\n"},
      {"past U+10FFFF", ClientFrame(kFin | kText, "\xf4\x90\x80\x80"), "error 1007\n"},
      {"bad text fails before its message ends", ClientFrame(kText, "\xff"), "error 1007\n"},
      {"close with a 1-byte payload", ClientFrame(kFin | kClose, "\x03"), "error 1002\n"},
      {"close 1005", Close(1005), "error 1002\n"},
      {"close 1006", Close(1006), "error 1002\n"},
      {"close 1015", Close(1015), "error 1002\n"},
      {"close 1004", Close(1004), "error 1002\n"},
      {"close 999", Close(999), "error 1002\n"},
      {"close 2999", Close(2999), "error 1002\n"},
      {"close 5000", Close(5000), "error 1002\n"},
      {"close reason not UTF-8", Close(1000, "\xff"), "error 1007\n"},
      {"good messages before the fault stand", ClientFrame(kFin | kText, "a") + ClientFrame(kFin | 0x7, ""),
       "text a\nerror 1002\n"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(WsCodec, ServerFrames) {
  using ws::AppendFrameHeader;
  using ws::Opcode;
  struct Len {
    uint64_t n;
    std::string head;
  };
  // The lengths sit on both sides of each change of form: 125 still fits the second byte, 126
  // takes the marker 126 and two bytes, 65536 the marker 127 and eight. The second byte never has
  // 0x80 set, as server frames are not masked.
  const std::vector<Len> lens = {
      {0, Bytes({0x82, 0})},
      {125, Bytes({0x82, 125})},
      {126, Bytes({0x82, 126, 0, 126})},
      {65535, Bytes({0x82, 126, 0xff, 0xff})},
      {65536, Bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {uint64_t{1} << 40, Bytes({0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0})},
  };
  for (const auto& l : lens) {
    std::string out;
    AppendFrameHeader(&out, Opcode::Binary, l.n);
    EXPECT_EQ(out, l.head) << l.n;
  }
  // The two flags are FIN and compression: false and true give 0x40 + 0x1 = 0x41, the first
  // fragment of a compressed text.
  EXPECT_EQ(ws::EncodeFrame(Opcode::Text, "Hi", false, true), Bytes({0x41, 2, 'H', 'i'}));
  EXPECT_EQ(ws::ClosePayload(1001, "away"), Bytes({0x03, 0xe9, 'a', 'w', 'a', 'y'}));
  // NoStatus means a close without a code. A reason cannot stand without one, so it is dropped and
  // the payload is empty.
  EXPECT_EQ(ws::ClosePayload(ws::close_code::NoStatus, "ignored"), "");
  // A long reason is cut to fit 125 bytes, never inside a character.
  std::string reason(122, 'r');
  reason += "\xc3\xa9";  // 124 bytes: the character would end at 126
  const std::string p = ws::ClosePayload(1000, reason);
  // Two bytes of code leave 123 for the reason. A cut there would keep c3 and lose a9, so the
  // whole character goes and 122 bytes stay. The plain reason below has no such boundary and fills
  // all 125.
  EXPECT_EQ(p.size(), 2u + 122u);
  EXPECT_EQ(ws::ClosePayload(1000, std::string(200, 'r')).size(), 125u);
}

// RFC 7692 section 7.2.3's examples, masked as a client sends them.
TEST(WsCodec, DeflateExamplesOfTheRfc) {
  // The sender takes the 00 00 ff ff that ends a flush off each message, so these seven bytes are
  // not a complete stream. The inflating side has to put that tail back to finish the message.
  const std::string hello = Bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
  // RSV1 on the first fragment covers the whole message. The second message of the shared-window
  // case is a reference back to the first, so it inflates only if the window outlives the message.
  const std::vector<Case> cases = {
      {"a message compressed", ClientFrame(kFin | kRsv1 | kText, hello), "text Hello\n", 1 << 20, true},
      {"in fragments",
       ClientFrame(kRsv1 | kText, Bytes({0xf2, 0x48, 0xcd})) + ClientFrame(kFin | kCont, Bytes({0xc9, 0xc9, 0x07, 0x00})),
       "text Hello\n", 1 << 20, true},
      {"the window shared by two messages",
       ClientFrame(kFin | kRsv1 | kText, hello) +
           ClientFrame(kFin | kRsv1 | kText, Bytes({0xf2, 0x00, 0x11, 0x00, 0x00})),
       "text Hello\ntext Hello\n", 1 << 20, true},
      {"a stored block",
       ClientFrame(kFin | kRsv1 | kText, Bytes({0x00, 0x05, 0x00, 0xfa, 0xff, 'H', 'e', 'l', 'l', 'o', 0x00})),
       "text Hello\n", 1 << 20, true},
      {"BFINAL set", ClientFrame(kFin | kRsv1 | kText, Bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00})),
       "text Hello\n", 1 << 20, true},
      {"two blocks",
       ClientFrame(kFin | kRsv1 | kText, Bytes({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9,
                                                 0x07, 0x00})),
       "text Hello\n", 1 << 20, true},
      {"an uncompressed message beside them", ClientFrame(kFin | kText, "plain") + ClientFrame(kFin | kRsv1 | kText, hello),
       "text plain\ntext Hello\n", 1 << 20, true},
      {"the empty message", ClientFrame(kFin | kRsv1 | kBinary, Bytes({0x00})), "binary 0 bytes \n", 1 << 20, true},
      {"not DEFLATE", ClientFrame(kFin | kRsv1 | kText, Bytes({0xff, 0xff, 0xff})), "error 1007\n", 1 << 20, true},
      {"inflated text that is not UTF-8", ClientFrame(kFin | kRsv1 | kText, [] {
         // Compressing the bad byte shows that the UTF-8 check runs on the inflated text, not on
         // the payload.
         std::string out;
         ws::Deflater(15, false).Compress("ab\xff", &out);
         return out;
       }()),
       "error 1007\n", 1 << 20, true},
      // Inflating to bad text and past the limit in one piece: the text
      // fails first, as it does when the pieces are smaller.
      {"bad text and too big", ClientFrame(kFin | kRsv1 | kText, Bytes({0x3b, 0x05, 0x05, 0xff, 0xc8, 0x05, 0x05})),
       "error 1007\n", 64, true},
  };
  for (const auto& c : cases) Check(c);
  // The compressor gives the same bytes as the examples.
  ws::Deflater d(15, false);
  // One Deflater takes both messages: the second comes out as five bytes instead of seven because
  // it points back into the first.
  std::string first, second;
  d.Compress("Hello", &first);
  d.Compress("Hello", &second);
  EXPECT_EQ(first, hello);
  EXPECT_EQ(second, Bytes({0xf2, 0x00, 0x11, 0x00, 0x00}));
  ws::Deflater fresh(15, true);
  first.clear(), second.clear();
  fresh.Compress("Hello", &first);
  fresh.Compress("Hello", &second);
  EXPECT_EQ(second, first);  // no context taken over
}

// A small alphabet gives text that compresses well. The generator is passed by reference, so
// successive calls go on in its sequence instead of repeating it.
std::string Random(std::mt19937& rng, size_t n, int alphabet) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % alphabet);
  return s;
}

// Messages through both ends and back, with and without the window
// carried over, in pieces of every size that matters.
TEST(WsCodec, DeflateRoundTrips) {
  std::mt19937 rng(7);
  for (const bool noTakeover : {false, true}) {
    // The ends and the middle of the window range zlib can write. The Inflater is not told the
    // size and has to read them all.
    for (const int bits : {9, 12, 15}) {
      ws::Deflater d(bits, noTakeover);
      ws::Inflater in(noTakeover);
      std::string last;
      // n is an upper bound, as the previous message may be shorter than n / 2: the sizes made are
      // 0, 1, 51, 2551, 102551 and 100. The largest is past the 32 KiB window, and the small one
      // after it shows that the state still works.
      for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{5000}, size_t{200000}, size_t{100}}) {
        // Repeats the previous message in part, which a carried window finds.
        const std::string msg = last.substr(0, n / 2) + Random(rng, n - n / 2, 4);
        std::string z, out;
        d.Compress(msg, &z);
        // The limit is the message's exact size, so reaching it without passing it must give Ok,
        // for the empty message too. Finish then closes the message once its last slice is in.
        for (size_t at = 0; at < z.size(); at += 1000)
          ASSERT_EQ(in.Feed(std::string_view(z).substr(at, 1000), &out, msg.size()), ws::Inflater::Status::Ok);
        ASSERT_EQ(in.Finish(&out, msg.size()), ws::Inflater::Status::Ok);
        ASSERT_EQ(out, msg) << "bits " << bits << " size " << n << " noTakeover " << noTakeover;
        last = msg;
      }
    }
  }
}

// A small payload that would inflate to 64 MiB stops at the limit, having
// held no more than it.
TEST(WsCodec, AZipBombStopsAtTheLimit) {
  std::string z;
  ws::Deflater(15, false).Compress(std::string(64 << 20, '\0'), &z);
  // 64 MiB in less than 128 KiB is a ratio above 512 to 1, so the single Feed below has to check
  // the limit while it inflates, not afterwards.
  ASSERT_LT(z.size(), 128u << 10);
  ws::Inflater in(false);
  std::string out;
  EXPECT_EQ(in.Feed(z, &out, 1 << 20), ws::Inflater::Status::TooBig);
  // One byte over is allowed, since it takes that byte to know the limit is passed. The capacity
  // bound leaves room for a string that doubles as it grows.
  EXPECT_LE(out.size(), (1u << 20) + 1);
  EXPECT_LE(out.capacity(), 2u << 20);
  Check({"a zip bomb", ClientFrame(kFin | kRsv1 | kBinary, z), "error 1009\n", 1 << 20, true});
}

// Fields are added one by one, so a name may come twice, as the split Connection and two-key cases
// need.
Request Upgrade(std::vector<std::pair<std::string, std::string>> fields, std::string method = "GET", int minor = 1) {
  Request r;
  r.Method = method;
  r.ProtoMinor = minor;
  r.Host = "example.com";
  for (auto& [n, v] : fields) r.Headers.Add(n, v);
  return r;
}

TEST(WsHandshake, AcceptKeyAndKeys) {
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ws::ValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(ws::ValidKey("AAAAAAAAAAAAAAAAAAAAAA=="));
  // 22 characters carry 132 bits, 4 more than 16 bytes need, and those must be zero. Q ends in
  // four zero bits; R is one higher and sets the last of them.
  EXPECT_FALSE(ws::ValidKey("dGhlIHNhbXBsZSBub25jZR=="));  // bits past the 16 bytes
  EXPECT_FALSE(ws::ValidKey("dGhlIHNhbXBsZSBub25jZQ="));
  EXPECT_FALSE(ws::ValidKey("dGhlIHNhbXBsZSBub25j"));     // 15 bytes
  EXPECT_FALSE(ws::ValidKey("dGhlIHNhbXBsZSBub25j*Q=="));
  EXPECT_FALSE(ws::ValidKey(""));
}

TEST(WsHandshake, RequestChecks) {
  const std::pair<std::string, std::string> up{"Upgrade", "websocket"}, conn{"Connection", "Upgrade"},
      ver{"Sec-WebSocket-Version", "13"}, key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
  struct C {
    const char* name;
    Request r;
    int status;
  };
  // Each refused request differs from the proper one in a single point, so the status belongs to
  // that point; 0 means accepted. Upgrade and Connection are matched by whole tokens, so
  // websocketx does not pass for websocket.
  const std::vector<C> cases = {
      {"a proper request", Upgrade({up, conn, ver, key}), 0},
      {"tokens in lists, any case",
       Upgrade({{"Upgrade", "h2c, WebSocket"}, {"Connection", "keep-alive, UPGRADE"}, ver, key}), 0},
      {"Connection over two fields", Upgrade({up, {"Connection", "keep-alive"}, {"connection", "upgrade"}, ver, key}), 0},
      {"POST", Upgrade({up, conn, ver, key}, "POST"), 405},
      {"HTTP/1.0", Upgrade({up, conn, ver, key}, "GET", 0), 400},
      {"no Upgrade", Upgrade({conn, ver, key}), 400},
      {"Upgrade names another protocol", Upgrade({{"Upgrade", "websocketx"}, conn, ver, key}), 400},
      {"no Connection: upgrade", Upgrade({up, {"Connection", "close"}, ver, key}), 400},
      {"version 8", Upgrade({up, conn, {"Sec-WebSocket-Version", "8"}, key}), 426},
      {"no version", Upgrade({up, conn, key}), 426},
      {"no key", Upgrade({up, conn, ver}), 400},
      {"a key of 15 bytes", Upgrade({up, conn, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"}}), 400},
      {"two keys", Upgrade({up, conn, ver, key, key}), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::CheckUpgradeRequest(c.r).status, c.status) << c.name;
}

TEST(WsHandshake, SubprotocolAndOrigin) {
  Header h;
  h.Add("Sec-WebSocket-Protocol", "chat, superchat");
  h.Add("Sec-WebSocket-Protocol", "v2.echo");
  // The client names chat first, but the order of the server's list decides. v2.echo stands in the
  // second field, so both fields have to be searched.
  EXPECT_EQ(ws::ChooseSubprotocol(h, {"v2.echo", "chat"}), "v2.echo");  // the server's preference
  EXPECT_EQ(ws::ChooseSubprotocol(h, {"mqtt", "superchat"}), "superchat");
  EXPECT_EQ(ws::ChooseSubprotocol(h, {"mqtt"}), "");
  EXPECT_EQ(ws::ChooseSubprotocol(Header(), {"chat"}), "");

  // The host is compared without regard to case and with its port, so 8443 on one side alone is a
  // mismatch. A value with no scheme is refused even when its text equals the host.
  EXPECT_TRUE(ws::OriginMatchesHost("http://example.com", "example.com"));
  EXPECT_TRUE(ws::OriginMatchesHost("https://Example.COM:8443", "example.com:8443"));
  EXPECT_FALSE(ws::OriginMatchesHost("https://example.com:8443", "example.com"));
  EXPECT_FALSE(ws::OriginMatchesHost("https://evil.example", "example.com"));
  EXPECT_FALSE(ws::OriginMatchesHost("null", "example.com"));
  EXPECT_FALSE(ws::OriginMatchesHost("example.com", "example.com"));
}

TEST(WsHandshake, DeflateNegotiation) {
  struct C {
    std::vector<std::string> fields;
    std::string answer;  // empty: declined
  };
  // client_max_window_bits is accepted but left out of the answer, so the client may keep its full
  // window. A quoted value is answered unquoted, and 010 is refused although 10 is in range.
  const std::vector<C> cases = {
      {{"permessage-deflate"}, "permessage-deflate"},
      {{"permessage-deflate; client_max_window_bits"}, "permessage-deflate"},
      {{"permessage-deflate; client_max_window_bits=10"}, "permessage-deflate"},
      {{"permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {{"permessage-deflate; server_max_window_bits=10"}, "permessage-deflate; server_max_window_bits=10"},
      {{"permessage-deflate; server_max_window_bits=\"12\""}, "permessage-deflate; server_max_window_bits=12"},
      // Declined: zlib writes no 8-bit window, bad values, repeats, unknowns.
      {{"permessage-deflate; server_max_window_bits=8"}, ""},
      {{"permessage-deflate; server_max_window_bits"}, ""},
      {{"permessage-deflate; server_max_window_bits=16"}, ""},
      {{"permessage-deflate; server_max_window_bits=010"}, ""},
      {{"permessage-deflate; client_max_window_bits=7"}, ""},
      {{"permessage-deflate; server_no_context_takeover=1"}, ""},
      {{"permessage-deflate; server_no_context_takeover; server_no_context_takeover"}, ""},
      {{"permessage-deflate; mystery"}, ""},
      {{"x-webkit-deflate-frame"}, ""},
      // A declined offer gives way to the next, in the same field or another.
      {{"permessage-deflate; mystery, permessage-deflate; server_no_context_takeover"},
       "permessage-deflate; server_no_context_takeover"},
      {{"foo; a=\"x,y\"", "permessage-deflate"}, "permessage-deflate"},
      {{"permessage-deflate; ;"}, ""},
  };
  for (const auto& c : cases) {
    Header h;
    // Each string becomes a header field of its own, so offers are tried in order across fields as
    // well as inside one. The comma inside the quotes of the foo offer must not split it.
    for (const auto& f : c.fields) h.Add("Sec-WebSocket-Extensions", f);
    const auto p = ws::NegotiateDeflate(ws::ParseExtensions(h));
    EXPECT_EQ(p ? ws::DeflateResponse(*p) : "", c.answer) << c.fields.front();
  }
}

}  // namespace
}  // namespace velport::http::internal
