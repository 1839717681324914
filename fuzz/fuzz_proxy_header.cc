// Arbitrary bytes through ParseProxyHeader: no crash, and the answers a
// connection stage relies on. Over the prefixes of the input the answer is
// NeedMore, then either Invalid for good or Done for good with the same
// header, first reached exactly at its length: a header is never refused
// part-way, never needs more than it is long, and what follows it never
// changes it. A v2 header refused only for its checksum is Done once the
// checksum is made right.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velport/http/internal/wire/crc32c.h"
#include "velport/http/internal/wire/proxy_header.h"

namespace {

using velport::http::internal::Crc32c;
using velport::http::internal::kMaxProxyHeaderBytes;
using velport::http::internal::ParseProxyHeader;
using velport::http::internal::ProxyParse;
using velport::http::internal::ProxyParseResult;

[[noreturn]] void Fail(const char* what, size_t k) {
  std::fprintf(stderr, "fuzz_proxy_header: %s (at %zu bytes)\n", what, k);
  std::abort();
}

bool Same(const ProxyParseResult& a, const ProxyParseResult& b) {
  return a.status == b.status && a.consumed == b.consumed && a.reason == b.reason &&
         a.header.version == b.header.version && a.header.local == b.header.local &&
         a.header.source == b.header.source && a.header.destination == b.header.destination;
}

bool Printable(std::string_view s) {
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

void CheckOne(const ProxyParseResult& r, size_t k) {
  switch (r.status) {
    case ProxyParse::NeedMore:
      if (k >= kMaxProxyHeaderBytes) Fail("NeedMore past the bound", k);
      if (r.consumed != 0 || !r.reason.empty()) Fail("NeedMore with a length or reason", k);
      break;
    case ProxyParse::Invalid:
      if (r.consumed != 0) Fail("Invalid with a length", k);
      // A fixed text: short, printable, so nothing of the input.
      if (r.reason.empty() || r.reason.size() > 40) Fail("Invalid without a short reason", k);
      for (char c : r.reason)
        if (c < 0x20 || c >= 0x7f) Fail("reason not printable", k);
      break;
    case ProxyParse::Done: {
      if (r.consumed == 0 || r.consumed > k || r.consumed > kMaxProxyHeaderBytes) Fail("Done with a bad length", k);
      if (!r.reason.empty()) Fail("Done with a reason", k);
      const auto& h = r.header;
      if (h.version != 1 && h.version != 2) Fail("bad version", k);
      if (h.local ? !h.source.empty() || !h.destination.empty()
                  : h.source.empty() || h.destination.empty() || !Printable(h.source) || !Printable(h.destination))
        Fail("bad addresses", k);
      break;
    }
  }
}

// The prefix lengths to look at: all of the first ones, then a sample.
bool Sampled(size_t k, size_t n) { return k <= 600 || k + 16 >= n || k % (n / 64 + 1) == 0; }

void CheckPrefixes(std::string_view in, const ProxyParseResult& whole) {
  const ProxyParseResult* final = nullptr;  // the first Done or Invalid seen
  ProxyParseResult first;
  for (size_t k = 0; k <= in.size(); ++k) {
    if (!Sampled(k, in.size())) continue;
    const ProxyParseResult r = k == in.size() ? whole : ParseProxyHeader(in.substr(0, k));
    CheckOne(r, k);
    if (final) {
      if (!Same(r, *final)) Fail("a decided answer changed with more bytes", k);
    } else if (r.status != ProxyParse::NeedMore) {
      if (r.status == ProxyParse::Done && r.consumed != k) Fail("Done later than its length", k);
      first = r;
      final = &first;
    }
  }
  if (whole.status == ProxyParse::Done) {
    // The header alone gives the same answer, and every shorter prefix of
    // it (sampled above) NeedMore.
    if (!Same(ParseProxyHeader(in.substr(0, whole.consumed)), whole)) Fail("header alone differs", whole.consumed);
  }
}

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// For a v2 PROXY header refused for its checksum: the same header with the
// checksum set right must be Done. The TLV walk is this file's own.
void CheckChecksumFix(std::string_view in, const ProxyParseResult& r) {
  if (r.status != ProxyParse::Invalid || r.reason != "PROXY v2 checksum mismatch") return;
  const size_t total = 16 + Be16(in, 14);
  const unsigned char fam = static_cast<unsigned char>(in[13]);
  size_t pos = 16 + (fam >> 4 == 1 ? 12 : fam >> 4 == 2 ? 36 : fam >> 4 == 3 ? 216 : 0);
  while (pos + 3 <= total && static_cast<unsigned char>(in[pos]) != 0x03) pos += 3 + Be16(in, pos + 1);
  if (pos + 7 > total) Fail("checksum refused without a CRC32C TLV", in.size());
  std::string h(in.substr(0, total));
  for (int i = 0; i < 4; ++i) h[pos + 3 + i] = '\0';
  const uint32_t crc = Crc32c(h);
  for (int i = 0; i < 4; ++i) h[pos + 3 + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xff);
  const ProxyParseResult fixed = ParseProxyHeader(h);
  if (fixed.status != ProxyParse::Done || fixed.consumed != total) Fail("right checksum still refused", total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const ProxyParseResult r = ParseProxyHeader(in);
  CheckPrefixes(in, r);
  CheckChecksumFix(in, r);
  return 0;
}
