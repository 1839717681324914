/*
 * Feeds ParseProxyHeader version 1 text lines and version 2 binary headers, and checks the Crc32c
 * function behind the checksum cases. Small builders make the version 2 headers from the inside
 * out: addresses and TLVs form a block, the block gets its signature and length, and a checksum is
 * written in last. The tables then hand the parser every prefix of each entry, which pins the
 * exact byte where the answer turns from NeedMore to Done or Invalid. Each call gets the input
 * from its first byte again.
 */
#include "velport/http/internal/wire/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velport/http/internal/wire/crc32c.h"

namespace velport::http::internal {
namespace {

using namespace std::string_literals;

// ---- building version 2 headers ----

const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);
// The high four bits are the version, the low four the command. The invalid cases vary one half at
// a time: 0x31 is refused for its version, 0x22 for its command.
constexpr uint8_t kLocal = 0x20, kProxy = 0x21;

// High byte first, as the header's lengths and ports are sent: 443 is 0x01bb and gives the bytes
// 01 bb.
std::string Be16(size_t v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }

// The length field counts the block alone, not the 16 bytes before it (12 of signature, verCmd,
// fam, two of length). A TCP4 block of 12 bytes thus makes a header of 28.
std::string V2(uint8_t verCmd, uint8_t fam, const std::string& block) {
  return kSig + static_cast<char>(verCmd) + static_cast<char>(fam) + Be16(block.size()) + block;
}

std::string Tlv(uint8_t type, const std::string& value) {
  return static_cast<char>(type) + Be16(value.size()) + value;
}

// inet_pton already writes network byte order, so the bytes are copied as they are. ASSERT cannot
// be used here, as it needs a function that returns void.
std::string Addr(int family, const char* text) {
  unsigned char buf[16];
  EXPECT_EQ(::inet_pton(family, text, buf), 1) << text;
  return std::string(reinterpret_cast<char*>(buf), family == AF_INET ? 4 : 16);
}

// Both addresses come before both ports: 4 + 4 + 2 + 2 = 12 bytes, which the short-block case
// undercuts with 11.
std::string Ip4(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  return Addr(AF_INET, src) + Addr(AF_INET, dst) + Be16(sport) + Be16(dport);
}

std::string Ip6(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  return Addr(AF_INET6, src) + Addr(AF_INET6, dst) + Be16(sport) + Be16(dport);
}

// Each path is padded with NULs to 108 bytes, 216 for the pair. A path must not be longer than
// 108, or the unsigned subtraction wraps round and asks for a huge string.
std::string UnixPaths(const std::string& src, const std::string& dst) {
  return src + std::string(108 - src.size(), '\0') + dst + std::string(108 - dst.size(), '\0');
}

// A PROXY header whose TLVs end with a CRC32C TLV holding the right value
// (plus `flip`, to make it wrong).
std::string WithCrc(uint8_t fam, const std::string& block, uint32_t flip = 0) {
  // The checksum covers the whole header, signature and length included, with its own four bytes
  // taken as zero. The TLV is added with zeros first, so the length field is final when the sum is
  // taken.
  std::string h = V2(kProxy, fam, block + Tlv(0x03, std::string(4, '\0')));
  const uint32_t crc = Crc32c(h) ^ flip;
  const size_t at = h.size() - 4;
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xff);
  return h;
}

std::string StatusName(ProxyParse s) {
  return s == ProxyParse::NeedMore ? "NeedMore" : s == ProxyParse::Done ? "Done" : "Invalid";
}

// WithCrc signs its headers with this same function, so without fixed numbers an error shared by
// builder and parser would go unseen.
TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  EXPECT_EQ(Crc32c("6789", Crc32c("12345")), 0xE3069283u);  // in pieces
}

// Every valid header: Done with exactly its own length and the fields,
// the bytes after it left alone; every proper prefix NeedMore.
TEST(ProxyHeaderTest, ValidHeadersWholeAndSplitAtEveryByte) {
  // Eight groups of four digits and seven colons make 39 characters. unknownMax is then 14 + 39 +
  // 1 + 39 + 1 + 5 + 1 + 5 + 2 = 107 bytes, the longest version 1 line the parser takes.
  const std::string v6max = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string unknownMax = "PROXY UNKNOWN " + v6max + " " + v6max + " 65535 65535\r\n";
  struct Case {
    const char* name;
    std::string header;
    int version;
    // Set not just for the LOCAL command but also where the header gives no stream addresses to
    // use: UNKNOWN, UNSPEC and the datagram families. Both address strings are then empty.
    bool local;
    std::string source, destination;
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n", 1, false, "192.0.2.1:56324",
       "198.51.100.7:443"},
      {"v1 TCP4 port bounds", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1, false, "0.0.0.0:0",
       "255.255.255.255:65535"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:DB8:0:0:0:0:0:2 1 8080\r\n", 1, false, "[2001:db8::1]:1",
       "[2001:db8::2]:8080"},
      {"v1 TCP6 longest", "PROXY TCP6 " + v6max + " " + v6max + " 65535 65535\r\n", 1, false,
       "[" + v6max + "]:65535", "[" + v6max + "]:65535"},
      {"v1 TCP6 IPv4-mapped shows as IPv4", "PROXY TCP6 ::ffff:192.0.2.1 ::1 5 6\r\n", 1, false, "192.0.2.1:5",
       "[::1]:6"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, true, "", ""},
      {"v1 UNKNOWN ignores the rest", "PROXY UNKNOWN anything\t\0\x01 at all\r\n"s, 1, true, "", ""},
      {"v1 UNKNOWN longest", unknownMax, 1, true, "", ""},
      {"v2 TCP4", V2(kProxy, 0x11, Ip4("192.0.2.1", "198.51.100.7", 56324, 443)), 2, false, "192.0.2.1:56324",
       "198.51.100.7:443"},
      {"v2 TCP6", V2(kProxy, 0x21, Ip6("2001:db8::1", "::1", 65535, 0)), 2, false, "[2001:db8::1]:65535",
       "[::1]:0"},
      {"v2 Unix stream", V2(kProxy, 0x31, UnixPaths("/run/lb.sock", "/run/app\n\x1b[31m.sock")), 2, false, "@",
       "@"},
      {"v2 LOCAL", V2(kLocal, 0x00, ""), 2, true, "", ""},
      {"v2 LOCAL skips family and block", V2(kLocal, 0xff, "\x01\x02\x03"), 2, true, "", ""},
      {"v2 LOCAL with addresses", V2(kLocal, 0x11, Ip4("10.0.0.1", "10.0.0.2", 1, 2)), 2, true, "", ""},
      {"v2 UNSPEC", V2(kProxy, 0x00, ""), 2, true, "", ""},
      {"v2 UNSPEC with a TLV", V2(kProxy, 0x00, Tlv(0x05, "id-1")), 2, true, "", ""},
      {"v2 UDP4 falls back to UNSPEC", V2(kProxy, 0x12, Ip4("192.0.2.1", "192.0.2.2", 53, 53)), 2, true, "", ""},
      {"v2 UDP6 falls back to UNSPEC", V2(kProxy, 0x22, Ip6("::2", "::3", 53, 53)), 2, true, "", ""},
      {"v2 Unix datagram falls back to UNSPEC", V2(kProxy, 0x32, UnixPaths("/a", "/b")), 2, true, "", ""},
      {"v2 TCP4 with TLVs",
       V2(kProxy, 0x11,
          Ip4("192.0.2.1", "192.0.2.2", 1000, 443) + Tlv(0x01, "h2") + Tlv(0x02, "example.com") + Tlv(0x04, "") +
              Tlv(0x20, "\x01\0\0\0\0"s + Tlv(0x21, "TLSv1.3")) + Tlv(0xea, std::string(300, 'v'))),
       2, false, "192.0.2.1:1000", "192.0.2.2:443"},
      {"v2 TCP4 with CRC32C", WithCrc(0x11, Ip4("192.0.2.1", "192.0.2.2", 1000, 443)), 2, false,
       "192.0.2.1:1000", "192.0.2.2:443"},
      {"v2 TCP6 with CRC32C between TLVs", WithCrc(0x21, Ip6("2001:db8::5", "2001:db8::6", 7, 8) + Tlv(0x02, "a")),
       2, false, "[2001:db8::5]:7", "[2001:db8::6]:8"},
  };
  const std::string next = "\x16\x03\x01 GET / HTTP/1.1\r\n";  // whatever the next stage reads
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument is a temporary that is gone after this statement, so the fields read below must
    // not point into the input.
    const ProxyParseResult r = ParseProxyHeader(c.header + next);
    ASSERT_EQ(StatusName(r.status), "Done") << r.reason;
    EXPECT_EQ(r.consumed, c.header.size());
    EXPECT_EQ(r.header.version, c.version);
    EXPECT_EQ(r.header.local, c.local);
    EXPECT_EQ(r.header.source, c.source);
    EXPECT_EQ(r.header.destination, c.destination);
    EXPECT_TRUE(r.reason.empty());

    // With nothing after the header the parser must still say Done at once. A peer that waits for
    // an answer before sending more would otherwise be stuck.
    const ProxyParseResult alone = ParseProxyHeader(c.header);
    EXPECT_EQ(StatusName(alone.status), "Done");
    EXPECT_EQ(alone.consumed, c.header.size());
    EXPECT_EQ(alone.header.source, c.source);
    for (size_t k = 0; k < c.header.size(); ++k) {
      const ProxyParseResult p = ParseProxyHeader(std::string_view(c.header).substr(0, k));
      ASSERT_EQ(StatusName(p.status), "NeedMore") << "after " << k << " bytes: " << p.reason;
      // An unfinished header uses up nothing, so the caller keeps what it has and parses again
      // from the start when more arrives.
      EXPECT_EQ(p.consumed, 0u);
    }
  }
}

// Each invalid input is refused once `decisive` is in, and only then: the
// bytes after it do not matter.
TEST(ProxyHeaderTest, InvalidHeadersAreRefusedAtTheFirstWrongByte) {
  const std::string tcp4 = Ip4("192.0.2.1", "192.0.2.2", 1, 2);
  const std::string goodCrc = WithCrc(0x11, tcp4);
  // Where an entry is split is part of the test. 14 + 93 bytes reach 107 with no CRLF and are
  // refused there; 14 + 92 and a CR also reach 107, so the LF could come only as byte 108. A short
  // version 2 block is refused from its length field, before a byte of the block is in.
  struct Case {
    const char* name;
    std::string decisive;  // the input up to the byte that decides
    std::string rest;      // more input, which must not matter
    std::string_view reason;
  } cases[] = {
      {"an HTTP request", "G", "ET / HTTP/1.1\r\nHost: a\r\n\r\n", "not a PROXY header"},
      {"a TLS ClientHello", "\x16", "\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "not a PROXY header"},
      {"an HTTP/2 preface", "PRI", " * HTTP/2.0\r\n\r\nSM\r\n\r\n", "not a PROXY header"},
      {"blank lines before a request", "\r\n\r\nG", "ET / HTTP/1.1\r\n", "not a PROXY header"},
      {"lowercase keyword", "p", "roxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "not a PROXY header"},
      {"tab after PROXY", "PROXY\t", "TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "not a PROXY header"},
      {"lowercase protocol", "PROXY t", "cp4 1.2.3.4 5.6.7.8 1 2\r\n", "bad PROXY v1 line"},
      {"unknown protocol", "PROXY TCP5", " 1.2.3.4 5.6.7.8 1 2\r\n", "bad PROXY v1 line"},
      {"UNKNOWN run on", "PROXY UNKNOWNX", "\r\n", "bad PROXY v1 line"},
      {"protocol alone", "PROXY TCP4\r", "\n", "bad PROXY v1 line"},
      {"two spaces", "PROXY TCP4  ", "1.2.3.4 5.6.7.8 1 2\r\n", "bad PROXY v1 line"},
      {"tab between fields", "PROXY TCP4 1.2.3.4\t", "5.6.7.8 1 2\r\n", "bad PROXY v1 address"},
      {"field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r", "\n", "bad PROXY v1 line"},
      {"field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 ", "3\r\n", "bad PROXY v1 line"},
      {"space before CRLF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 ", "\r\n", "bad PROXY v1 line"},
      {"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "GET / HTTP/1.1\r\n", "bad PROXY v1 line"},
      {"CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rG", "ET /\r\n", "bad PROXY v1 line"},
      {"bare LF in UNKNOWN", "PROXY UNKNOWN x\n", "GET / HTTP/1.1\r\n", "bad PROXY v1 line"},
      {"IPv6 in TCP4", "PROXY TCP4 :", ":1 ::2 1 2\r\n", "bad PROXY v1 address"},
      {"IPv4 in TCP6", "PROXY TCP6 1.2.3.4 ", "5.6.7.8 1 2\r\n", "bad PROXY v1 address"},
      {"IPv4 leading zero", "PROXY TCP4 01.2.3.4 ", "5.6.7.8 1 2\r\n", "bad PROXY v1 address"},
      {"IPv4 octet over 255", "PROXY TCP4 1.2.3.4 5.6.7.256 ", "1 2\r\n", "bad PROXY v1 address"},
      {"IPv4 three parts", "PROXY TCP4 1.2.3 ", "5.6.7.8 1 2\r\n", "bad PROXY v1 address"},
      {"IPv4 too long", "PROXY TCP4 1.2.3.4.........", "5 6.7.8.9 1 2\r\n", "bad PROXY v1 address"},
      {"IPv6 zone", "PROXY TCP6 fe80::1%", "eth0 ::1 1 2\r\n", "bad PROXY v1 address"},
      {"IPv6 with brackets", "PROXY TCP6 [", "::1] ::1 1 2\r\n", "bad PROXY v1 address"},
      {"port with plus", "PROXY TCP4 1.2.3.4 5.6.7.8 +", "1 2\r\n", "bad PROXY v1 port"},
      {"port with minus", "PROXY TCP4 1.2.3.4 5.6.7.8 1 -", "2\r\n", "bad PROXY v1 port"},
      {"port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 08", "0 2\r\n", "bad PROXY v1 port"},
      {"port 65536", "PROXY TCP4 1.2.3.4 5.6.7.8 65536", " 2\r\n", "bad PROXY v1 port"},
      {"port six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 1 100000", "\r\n", "bad PROXY v1 port"},
      {"port empty", "PROXY TCP4 1.2.3.4 5.6.7.8 1 \r", "\n", "bad PROXY v1 line"},
      {"port hex", "PROXY TCP4 1.2.3.4 5.6.7.8 0x", "50 2\r\n", "bad PROXY v1 port"},
      // The first wrong byte gives the reason, whatever comes after it.
      {"bad protocol, then a long line", "PROXY UNKNOn", std::string(120, 'n') + "\r\n", "bad PROXY v1 line"},
      {"bad address, then a bare LF", "PROXY TCP4 x", "\n", "bad PROXY v1 address"},
      {"no CRLF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), "\r\n", "PROXY v1 line too long"},
      {"CRLF would end at 108", "PROXY UNKNOWN " + std::string(92, 'x') + "\r", "\n", "PROXY v1 line too long"},

      {"signature byte off", kSig.substr(0, 6) + "X", kSig.substr(7), "not a PROXY header"},
      {"version 1 nibble", kSig + "\x11", "\x11" + Be16(12) + tcp4, "unsupported PROXY version"},
      {"version 3 nibble", kSig + "\x31", "\x11" + Be16(12) + tcp4, "unsupported PROXY version"},
      {"command 2", kSig + "\x22", "\x11" + Be16(12) + tcp4, "bad PROXY v2 command"},
      {"family 0x41", kSig + "\x21\x41", Be16(12) + tcp4, "bad PROXY v2 address family"},
      {"transport 3", kSig + "\x21\x13", Be16(12) + tcp4, "bad PROXY v2 address family"},
      {"IPv4 without transport", kSig + "\x21\x10", Be16(12) + tcp4, "bad PROXY v2 address family"},
      {"TCP4 block of 11", kSig + "\x21\x11" + Be16(11), tcp4.substr(0, 11), "PROXY v2 address block too short"},
      {"TCP6 block of 35", kSig + "\x21\x21" + Be16(35), std::string(35, '\0'), "PROXY v2 address block too short"},
      {"Unix block of 215", kSig + "\x21\x31" + Be16(215), std::string(215, '\0'),
       "PROXY v2 address block too short"},
      {"UDP4 block of 0", kSig + "\x21\x12" + Be16(0), "", "PROXY v2 address block too short"},
      {"two bytes after the addresses", kSig + "\x21\x11" + Be16(14), tcp4 + "\x04\x00"s, "bad PROXY v2 TLV"},
      {"TLV past the block", kSig + "\x21\x11" + Be16(12 + 3 + 4) + tcp4 + "\x02\x00\x05"s, "abcd",
       "bad PROXY v2 TLV"},
      {"CRC32C of 3 bytes", kSig + "\x21\x11" + Be16(12 + 3 + 3) + tcp4 + "\x03\x00\x03"s, "abc", "bad PROXY v2 TLV"},
      {"two CRC32C TLVs",
       V2(kProxy, 0x11, tcp4 + Tlv(0x03, "abcd") + Tlv(0x03, "abcd")).substr(0, 16 + 12 + 7 + 3),
       "abcd", "bad PROXY v2 TLV"},
      {"CRC32C mismatch", WithCrc(0x11, tcp4, 1), "", "PROXY v2 checksum mismatch"},
      {"CRC32C of another header", goodCrc.substr(0, 17) + "\x01", goodCrc.substr(18), "PROXY v2 checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.decisive + c.rest;
    // TLVs and the checksum are judged once the header is whole.
    const bool whole = c.reason == "PROXY v2 checksum mismatch" || c.reason == "bad PROXY v2 TLV";
    // The input length from which the answer must be Invalid. The HTTP request gives 1, for its G.
    // A TLV entry gives the full length, so there decisive and rest must add up to exactly the
    // header its length field declares.
    const size_t at = whole ? in.size() : c.decisive.size();
    for (size_t k = 0; k < at; ++k) {
      const ProxyParseResult p = ParseProxyHeader(std::string_view(in).substr(0, k));
      ASSERT_EQ(StatusName(p.status), "NeedMore") << "after " << k << " bytes: " << p.reason;
    }
    // Includes the whole input, which is the one length tried for entries judged whole. The reason
    // must stay the same at each longer length, so a later fault may not replace the first.
    for (size_t k = at; k <= in.size(); ++k) {
      const ProxyParseResult p = ParseProxyHeader(std::string_view(in).substr(0, k));
      ASSERT_EQ(StatusName(p.status), "Invalid") << "after " << k << " bytes";
      EXPECT_EQ(p.reason, c.reason);
      EXPECT_EQ(p.consumed, 0u);
    }
  }
}

TEST(ProxyHeaderTest, EmptyInputNeedsMore) {
  EXPECT_EQ(StatusName(ParseProxyHeader("").status), "NeedMore");
}

// The longest version 2 header is the bound a caller buffers to: Done at
// kMaxProxyHeaderBytes, NeedMore one byte short of it.
TEST(ProxyHeaderTest, LongestHeaderFitsTheBound) {
  // The value is 65535 - 12 - 3 = 65520 bytes, which fills the block to 65535, the most a two-byte
  // length can say. With the 16 bytes in front the header is 65551 bytes long.
  const std::string block = Ip4("192.0.2.1", "192.0.2.2", 1, 2) + Tlv(0x04, std::string(65535 - 12 - 3, 'n'));
  const std::string h = V2(kProxy, 0x11, block);
  ASSERT_EQ(h.size(), kMaxProxyHeaderBytes);
  EXPECT_EQ(StatusName(ParseProxyHeader(std::string_view(h).substr(0, h.size() - 1)).status), "NeedMore");
  // Input longer than the bound is no fault by itself: the limit is on the header, and the four
  // extra bytes stay out of consumed.
  const ProxyParseResult r = ParseProxyHeader(h + "more");
  ASSERT_EQ(StatusName(r.status), "Done");
  EXPECT_EQ(r.consumed, kMaxProxyHeaderBytes);
  EXPECT_EQ(r.header.source, "192.0.2.1:1");
}

}  // namespace
}  // namespace velport::http::internal
