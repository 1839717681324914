// Content-type detection after the WHATWG MIME Sniffing standard: the
// signature tables of its "identifying a resource with an unknown MIME
// type" algorithm, checked in order, then the text/binary rule. Every
// signature is a compile-time constant and nothing allocates.
#include "velport/http/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velport::http {
namespace {

constexpr size_t kSniffLen = 512;

constexpr std::string_view kTextUTF8 = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The standard's whitespace bytes, skipped before the markup patterns.
constexpr bool IsWS(unsigned char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// The standard's binary data bytes: control bytes other than the ones text
// commonly carries (TAB, LF, FF, CR, ESC).
constexpr bool IsBinary(unsigned char c) noexcept {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWS(std::string_view d) noexcept {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag pattern: matched ASCII case-insensitively and followed by a
// tag-terminating byte (space or '>'), so "<BR" does not claim "<BRIDGE".
bool MatchHTML(std::string_view d, std::string_view tag) noexcept {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    const unsigned char p = static_cast<unsigned char>(tag[i]);
    if (p >= 'A' && p <= 'Z') b &= 0xDF;  // fold the data's letter to upper case
    if (b != p) return false;
  }
  const char t = d[tag.size()];
  return t == ' ' || t == '>';
}

bool HasPrefix(std::string_view d, std::string_view p) noexcept { return d.substr(0, p.size()) == p; }

// A byte pattern under a mask: bytes where the mask is 0 are not compared.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

bool MatchMasked(std::string_view d, const Masked& m) noexcept {
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  }
  return true;
}

struct Exact {
  std::string_view pattern;
  std::string_view type;
};

// std::string_view of a literal with embedded NULs.
template <size_t N>
constexpr std::string_view Bytes(const char (&s)[N]) noexcept {
  return std::string_view(s, N - 1);
}

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

constexpr Masked kBOMs[] = {
    {Bytes("\xFF\xFF\x00\x00"), Bytes("\xFE\xFF\x00\x00"), "text/plain; charset=utf-16be"},
    {Bytes("\xFF\xFF\x00\x00"), Bytes("\xFF\xFE\x00\x00"), "text/plain; charset=utf-16le"},
    {Bytes("\xFF\xFF\xFF\x00"), Bytes("\xEF\xBB\xBF\x00"), kTextUTF8},
};

constexpr Exact kImages[] = {
    {Bytes("\x00\x00\x01\x00"), "image/x-icon"},
    {Bytes("\x00\x00\x02\x00"), "image/x-icon"},  // cursor
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};

constexpr Masked kWebP = {Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"),
                          Bytes("RIFF\x00\x00\x00\x00WEBPVP"), "image/webp"};

constexpr Exact kImages2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
};

constexpr Masked kAudioVideo[] = {
    {Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Bytes("FORM\x00\x00\x00\x00" "AIFF"),
     "audio/aiff"},
    {"\xFF\xFF\xFF", "ID3", "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF", Bytes("OggS\x00"), "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", Bytes("MThd\x00\x00\x00\x06"), "audio/midi"},
    {Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Bytes("RIFF\x00\x00\x00\x00" "AVI "),
     "video/avi"},
    {Bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Bytes("RIFF\x00\x00\x00\x00WAVE"),
     "audio/wave"},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr Masked kEOT = {
    Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"),
    Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"),
    "application/vnd.ms-fontobject"};

constexpr Exact kFontsArchives[] = {
    {Bytes("\x00\x01\x00\x00"), "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    // RAR 4 and RAR 5; the standard's own table has these wrong.
    {Bytes("Rar!\x1A\x07\x00"), "application/x-rar-compressed"},
    {Bytes("Rar!\x1A\x07\x01\x00"), "application/x-rar-compressed"},
    {Bytes("\x00" "asm"), "application/wasm"},
};

uint32_t BigEndian32(std::string_view d) noexcept {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | uint32_t{static_cast<unsigned char>(d[3])};
}

// The standard's MP4 rule: an "ftyp" box whose major or compatible brands
// include one starting "mp4".
bool MatchMP4(std::string_view d) noexcept {
  if (d.size() < 12) return false;
  const uint32_t box = BigEndian32(d);
  if (box % 4 != 0 || d.size() < box) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Whether `d` holds a binary data byte. Text is the common case, so eight
// bytes at a time are first checked for any byte below 0x20.
bool HasBinary(std::string_view d) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  size_t i = 0;
  for (; i + 8 <= d.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, d.data() + i, 8);
    if (((x - kOnes * 0x20) & ~x & (kOnes * 0x80)) == 0) continue;  // no byte < 0x20
    for (size_t j = i; j < i + 8; ++j)
      if (IsBinary(static_cast<unsigned char>(d[j]))) return true;
  }
  for (; i < d.size(); ++i)
    if (IsBinary(static_cast<unsigned char>(d[i]))) return true;
  return false;
}

// The first bytes that some signature below starts with (EOT aside, which
// starts with anything). Data starting otherwise skips the tables.
constexpr std::array<bool, 256> kSignatureStarts = [] {
  std::array<bool, 256> starts{};
  auto mark = [&](std::string_view pattern, std::string_view mask) {
    if (mask.empty() || static_cast<unsigned char>(mask[0]) == 0xFF)
      starts[static_cast<unsigned char>(pattern[0])] = true;
  };
  for (const char* p : {"%PDF-", "%!PS-Adobe-"}) mark(p, "");
  for (const Masked& m : kBOMs) mark(m.pattern, m.mask);
  for (const Exact& e : kImages) mark(e.pattern, "");
  mark(kWebP.pattern, kWebP.mask);
  for (const Exact& e : kImages2) mark(e.pattern, "");
  for (const Masked& m : kAudioVideo) mark(m.pattern, m.mask);
  starts[0] = true;     // MP4: a box no longer than 512 bytes has a size starting 00 00
  starts[0x1A] = true;  // WebM
  for (const Exact& e : kFontsArchives) mark(e.pattern, "");
  return starts;
}();

}  // namespace

std::string_view DetectContentType(std::string_view data) noexcept {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  const std::string_view markup = SkipWS(data);
  if (!markup.empty() && markup[0] == '<') {
    for (std::string_view tag : kHTMLTags)
      if (MatchHTML(markup, tag)) return kHTML;
    if (HasPrefix(markup, "<?xml")) return "text/xml; charset=utf-8";
  }

  const bool tables = !data.empty() && kSignatureStarts[static_cast<unsigned char>(data[0])];
  if (tables) {
    if (HasPrefix(data, "%PDF-")) return "application/pdf";
    if (HasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
    for (const Masked& m : kBOMs)
      if (MatchMasked(data, m)) return m.type;

    for (const Exact& e : kImages)
      if (HasPrefix(data, e.pattern)) return e.type;
    if (MatchMasked(data, kWebP)) return kWebP.type;
    for (const Exact& e : kImages2)
      if (HasPrefix(data, e.pattern)) return e.type;

    for (const Masked& m : kAudioVideo)
      if (MatchMasked(data, m)) return m.type;
    if (MatchMP4(data)) return "video/mp4";
    if (HasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";  // the EBML header
  }

  if (MatchMasked(data, kEOT)) return kEOT.type;
  if (tables) {
    for (const Exact& e : kFontsArchives)
      if (HasPrefix(data, e.pattern)) return e.type;
  }

  return HasBinary(data) ? kOctetStream : kTextUTF8;
}

}  // namespace velport::http
