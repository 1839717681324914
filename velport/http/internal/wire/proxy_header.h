// Reading of the PROXY protocol header (versions 1 and 2) that a load
// balancer puts in front of a TCP connection to pass on the client's
// address. Internal to the http layer. Pure functions and values, no I/O:
// any thread.
//
// The caller accumulates what it reads and calls ParseProxyHeader with all
// of it while the result is NeedMore; on Done, the bytes past `consumed`
// belong to the next stage (TLS or HTTP) as they are. The header is only
// ever read from a balancer the listener was configured to trust: whether
// to expect it is the configuration's choice, never guessed from the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velport::http::internal {

enum class ProxyParse {
  NeedMore,  // a proper prefix of a header that may still be valid
  Done,      // a complete header, `consumed` bytes long
  Invalid,   // no continuation of these bytes is a valid header: refuse
};

struct ProxyHeader {
  int version = 0;  // 1 or 2 when Done
  // Keep the connection's own addresses: a version 2 LOCAL (the balancer's
  // own health check), a version 1 UNKNOWN, or a version 2 family this
  // reader does not take the address from (UNSPEC, and the datagram
  // families: the text has a receiver fall back to UNSPEC for valid
  // families it does not support, and a datagram address on a stream
  // connection is one). `source` and `destination` are then empty.
  bool local = true;
  // As Request::RemoteAddr shows a peer: "192.0.2.1:56324", "[2001:db8::1]:443"
  // (an IPv4-mapped IPv6 address as IPv4). A Unix-domain stream shows as
  // "@", as the library shows any Unix peer: the paths are not kept, so no
  // byte of the header reaches a log line. Only printable ASCII, no spaces.
  std::string source;
  std::string destination;
};

struct ProxyParseResult {
  ProxyParse status = ProxyParse::NeedMore;
  size_t consumed = 0;  // the header's length when Done, else 0
  ProxyHeader header;   // when Done
  // When Invalid, a short fixed text for a log line ("bad PROXY v1 line",
  // "unsupported PROXY version", ...); it never holds input bytes.
  std::string_view reason;
};

// The longest version 1 line, CRLF included ("PROXY UNKNOWN" with two full
// IPv6 addresses and ports).
inline constexpr size_t kProxyV1MaxLine = 107;

// The most a caller need ever buffer: a version 2 header is 16 bytes and a
// 16-bit length. Whole, because the TLVs after the addresses (TLS details,
// a unique id, a cloud's endpoint id) are the sender's to choose and a
// smaller cap would refuse valid headers. 64 KiB held for one connection
// only until the header is done, under the stage's deadline, is well below
// the 1 MiB an HTTP/1 request head may hold by default.
inline constexpr size_t kMaxProxyHeaderBytes = 16 + 65535;

// Reads the header at the start of `bytes`. Refuses as soon as the bytes
// seen cannot begin a valid header: a first byte that is neither 'P' nor
// CR (a plain HTTP request, a TLS ClientHello), a byte off the signature, a
// bad version, command, family or length, a v1 field with a character or
// length its kind cannot have. A v1 address's full form is judged when its
// field ends, v2 TLVs and checksum when the header is whole (so that a call
// on an incomplete v2 header costs the same whatever its length). The same
// input keeps its reason however it is split. An empty input is NeedMore;
// NeedMore is never returned for kMaxProxyHeaderBytes bytes or more.
//
// Version 1: "PROXY TCP4|TCP6 <src> <dst> <sport> <dport>\r\n", single
// spaces, addresses in their family's form (inet_pton's, so IPv4 without
// leading zeros), ports decimal 0..65535 without sign or leading zero (the
// text forbids them, against an octal reading), at most kProxyV1MaxLine
// bytes. "PROXY UNKNOWN" and anything up to the CRLF is local. A CR or LF
// that does not make a CRLF is refused wherever it is, UNKNOWN's rest too:
// it is a sender ending its line wrongly, and taking the next line as part
// of the header would swallow the start of the next protocol.
//
// Version 2: the 12-byte signature, version 2, command LOCAL or PROXY. For
// LOCAL the whole block after the 16 bytes (family, addresses, TLVs) is
// skipped unread, as the text says. For PROXY the family must be one of
// UNSPEC, TCP or UDP over IPv4 or IPv6, Unix stream or datagram, the length
// must cover its addresses, the TLVs after them must each fit in the block,
// and a CRC32C TLV (type 0x03, 4 bytes, network order) must match the
// checksum of the whole header taken with its value zeroed; a second one is
// refused.
ProxyParseResult ParseProxyHeader(std::string_view bytes) noexcept;

}  // namespace velport::http::internal
