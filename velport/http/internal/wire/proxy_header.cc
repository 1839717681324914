#include "velport/http/internal/wire/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "velport/http/internal/wire/crc32c.h"
#include "velport/net/sockaddr.h"

namespace velport::http::internal {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t kV2Fixed = 16;  // signature, version and command, family, length

constexpr std::string_view kNotProxy = "not a PROXY header";
constexpr std::string_view kBadV1 = "bad PROXY v1 line";
constexpr std::string_view kV1TooLong = "PROXY v1 line too long";
constexpr std::string_view kBadV1Address = "bad PROXY v1 address";
constexpr std::string_view kBadV1Port = "bad PROXY v1 port";
constexpr std::string_view kBadVersion = "unsupported PROXY version";
constexpr std::string_view kBadCommand = "bad PROXY v2 command";
constexpr std::string_view kBadFamily = "bad PROXY v2 address family";
constexpr std::string_view kShortBlock = "PROXY v2 address block too short";
constexpr std::string_view kBadTlv = "bad PROXY v2 TLV";
constexpr std::string_view kBadChecksum = "PROXY v2 checksum mismatch";

ProxyParseResult Invalid(std::string_view reason) {
  ProxyParseResult r;
  r.status = ProxyParse::Invalid;
  r.reason = reason;
  return r;
}

ProxyParseResult NeedMore() { return {}; }

ProxyParseResult Done(size_t consumed, ProxyHeader header) {
  ProxyParseResult r;
  r.status = ProxyParse::Done;
  r.consumed = consumed;
  r.header = std::move(header);
  return r;
}

// Whether `bytes` and `sig` agree on their common prefix.
bool PrefixAgrees(std::string_view bytes, std::string_view sig) {
  const size_t n = std::min(bytes.size(), sig.size());
  return bytes.substr(0, n) == sig.substr(0, n);
}

bool IsPrefixOf(std::string_view p, std::string_view s) { return s.substr(0, p.size()) == p && p.size() <= s.size(); }

std::string InetText(int family, const void* addr, uint16_t portNet) {
  if (family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, addr, sizeof sin.sin_addr);
    sin.sin_port = portNet;
    return net::SockaddrText(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, addr, sizeof sin6.sin6_addr);
  sin6.sin6_port = portNet;
  return net::SockaddrText(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

// ---- version 1 ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One address field of a TCP4/TCP6 line; `whole` when a space or the CRLF
// ended it. A partial one is refused only for what no continuation mends:
// a character outside the family's form, or more of them than it has.
std::string_view CheckV1Address(std::string_view f, bool v6, bool whole, unsigned char* out) {
  const size_t maxLen = v6 ? INET6_ADDRSTRLEN - 1 : INET_ADDRSTRLEN - 1;
  if (f.size() > maxLen) return kBadV1Address;
  for (char c : f)
    if (!(v6 ? IsHex(c) || c == ':' || c == '.' : IsDigit(c) || c == '.')) return kBadV1Address;
  if (!whole) return {};
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, f.data(), f.size());
  buf[f.size()] = '\0';
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, buf, out) != 1) return kBadV1Address;
  return {};
}

// A port field: decimal 0..65535, no sign, no leading zero; a partial one
// is refused as soon as its digits so far break that.
std::string_view CheckV1Port(std::string_view f, bool whole, uint16_t* out) {
  if (f.empty()) return whole ? kBadV1Port : std::string_view{};
  if (f.size() > 5 || (f[0] == '0' && f.size() > 1)) return kBadV1Port;
  uint32_t v = 0;
  for (char c : f) {
    if (!IsDigit(c)) return kBadV1Port;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return kBadV1Port;
  *out = static_cast<uint16_t>(v);
  return {};
}

ProxyParseResult ParseV1(std::string_view bytes) {
  if (!PrefixAgrees(bytes, kV1Prefix)) return Invalid(kNotProxy);
  if (bytes.size() < kV1Prefix.size()) return NeedMore();

  // Where the line ends, if it does within the bound. A CR or LF that does
  // not make a CRLF is wrong, but the fields before it are judged first,
  // so that the same input keeps its reason however it is split.
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kProxyV1MaxLine));
  const size_t brk = window.find_first_of("\r\n", kV1Prefix.size());
  const bool ended = brk != std::string_view::npos;  // the fields are whole
  const size_t end = ended ? brk : window.size();    // of the text before the CRLF
  bool complete = false;
  std::string_view lineBad;
  if (ended) {
    if (window[brk] == '\n') {
      lineBad = kBadV1;
    } else if (brk + 1 < window.size()) {
      if (window[brk + 1] == '\n') complete = true;
      else lineBad = kBadV1;
    }
  }
  if (lineBad.empty() && !complete && window.size() == kProxyV1MaxLine) lineBad = kV1TooLong;

  // The fields after "PROXY ", split at single spaces and judged in order;
  // until the CR, the last one may be partial.
  std::string_view body = window.substr(kV1Prefix.size(), end - kV1Prefix.size());
  bool unknown = false, v6 = false;
  unsigned char src[16] = {}, dst[16] = {};
  uint16_t sport = 0, dport = 0;
  size_t count = 0;
  for (;;) {
    const size_t sp = body.find(' ');
    const std::string_view f = body.substr(0, sp);
    const bool whole = sp != std::string_view::npos || ended;
    std::string_view bad;
    if (count == 0) {
      if (!whole) {
        if (!IsPrefixOf(f, "TCP4") && !IsPrefixOf(f, "TCP6") && !IsPrefixOf(f, "UNKNOWN")) bad = kBadV1;
      } else if (f == "UNKNOWN") {
        unknown = true;  // the rest up to the CRLF is ignored, whatever it holds
      } else if (f == "TCP4" || f == "TCP6") {
        v6 = f == "TCP6";
      } else {
        bad = kBadV1;
      }
    } else if (count == 5 || (f.empty() && whole)) {
      bad = kBadV1;  // a field too many, two spaces, or one before the CRLF
    } else if (count <= 2) {
      bad = CheckV1Address(f, v6, whole, count == 1 ? src : dst);
    } else {
      bad = CheckV1Port(f, whole, count == 3 ? &sport : &dport);
    }
    if (!bad.empty()) return Invalid(bad);
    ++count;
    if (unknown || sp == std::string_view::npos) break;
    body.remove_prefix(sp + 1);
  }
  if (!lineBad.empty()) return Invalid(lineBad);
  if (!unknown && ended && count != 5) return Invalid(kBadV1);  // a field missing
  if (!complete) return NeedMore();

  ProxyHeader h;
  h.version = 1;
  if (!unknown) {
    h.local = false;
    const int family = v6 ? AF_INET6 : AF_INET;
    h.source = InetText(family, src, htons(sport));
    h.destination = InetText(family, dst, htons(dport));
  }
  return Done(end + 2, std::move(h));
}

// ---- version 2 ----

constexpr unsigned kCmdLocal = 0x0;
constexpr unsigned kCmdProxy = 0x1;
constexpr unsigned char kTlvCrc32c = 0x03;

// The address block's length for a family byte; -1 for a family the text
// does not define.
int AddressBlockLength(unsigned char fam) {
  switch (fam) {
    case 0x00: return 0;    // UNSPEC
    case 0x11:              // TCP over IPv4
    case 0x12: return 12;   // UDP over IPv4
    case 0x21:              // TCP over IPv6
    case 0x22: return 36;   // UDP over IPv6
    case 0x31:              // Unix stream
    case 0x32: return 216;  // Unix datagram
    default: return -1;
  }
}

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

ProxyParseResult ParseV2(std::string_view bytes) {
  if (!PrefixAgrees(bytes, kV2Signature)) return Invalid(kNotProxy);
  if (bytes.size() <= 12) return NeedMore();
  const auto verCmd = static_cast<unsigned char>(bytes[12]);
  if (verCmd >> 4 != 2) return Invalid(kBadVersion);
  const unsigned cmd = verCmd & 0x0f;
  if (cmd != kCmdLocal && cmd != kCmdProxy) return Invalid(kBadCommand);
  if (bytes.size() <= 13) return NeedMore();
  const auto fam = static_cast<unsigned char>(bytes[13]);
  const int addrLen = AddressBlockLength(fam);
  if (cmd == kCmdProxy && addrLen < 0) return Invalid(kBadFamily);
  if (bytes.size() < kV2Fixed) return NeedMore();
  const size_t total = kV2Fixed + Be16(bytes, 14);

  if (cmd == kCmdLocal) {
    // The balancer's own connection: the block is skipped unread.
    if (bytes.size() < total) return NeedMore();
    ProxyHeader h;
    h.version = 2;
    return Done(total, std::move(h));
  }

  if (total < kV2Fixed + static_cast<size_t>(addrLen)) return Invalid(kShortBlock);
  // The TLVs are walked once the header is whole, not as it comes: a caller
  // calls again on every read, and a walk each time would make a header
  // sent a byte at a time cost time quadratic in its length.
  if (bytes.size() < total) return NeedMore();
  size_t crcAt = 0;  // offset of a CRC32C value, 0 for none
  size_t pos = kV2Fixed + static_cast<size_t>(addrLen);
  while (pos < total) {
    if (total - pos < 3) return Invalid(kBadTlv);
    const auto type = static_cast<unsigned char>(bytes[pos]);
    const size_t len = Be16(bytes, pos + 1);
    if (total - pos - 3 < len) return Invalid(kBadTlv);
    if (type == kTlvCrc32c) {
      if (len != 4 || crcAt != 0) return Invalid(kBadTlv);
      crcAt = pos + 3;
    }
    pos += 3 + len;
  }

  const std::string_view header = bytes.substr(0, total);
  if (crcAt != 0) {
    const uint32_t want = static_cast<uint32_t>(Be16(header, crcAt)) << 16 | Be16(header, crcAt + 2);
    static constexpr char kZero[4] = {};
    uint32_t got = Crc32c(header.substr(0, crcAt));
    got = Crc32c(std::string_view(kZero, 4), got);
    got = Crc32c(header.substr(crcAt + 4), got);
    if (got != want) return Invalid(kBadChecksum);
  }

  ProxyHeader h;
  h.version = 2;
  const std::string_view block = header.substr(kV2Fixed);
  if (fam == 0x11 || fam == 0x21) {
    const bool v6 = fam == 0x21;
    const size_t a = v6 ? 16 : 4;
    uint16_t sport, dport;  // as sent, in network order
    std::memcpy(&sport, block.data() + 2 * a, 2);
    std::memcpy(&dport, block.data() + 2 * a + 2, 2);
    h.local = false;
    h.source = InetText(v6 ? AF_INET6 : AF_INET, block.data(), sport);
    h.destination = InetText(v6 ? AF_INET6 : AF_INET, block.data() + a, dport);
  } else if (fam == 0x31) {
    h.local = false;
    h.source = "@";
    h.destination = "@";
  }
  return Done(total, std::move(h));
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::string_view bytes) noexcept {
  if (bytes.empty()) return NeedMore();
  if (bytes[0] == kV1Prefix[0]) return ParseV1(bytes);
  if (bytes[0] == kV2Signature[0]) return ParseV2(bytes);
  return Invalid(kNotProxy);
}

}  // namespace velport::http::internal
