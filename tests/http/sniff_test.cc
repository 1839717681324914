/*
 * Checks which media type DetectContentType gives for the leading bytes of some data. A table
 * pairs sample data with the expected type, near misses included. A second test puts each byte
 * value except '<' at each position of short texts, to pin down what turns text into binary. A
 * third moves data across offset 512, where looking stops. The tests share the expected-type
 * constants and no changing state, so their order does not matter.
 */
#include "velport/http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velport::http {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  const char* name;
  // Owns its bytes and length, so data may hold NULs; a row with a NUL must be built with B, as a
  // bare literal would end at the first one.
  std::string data;
  std::string_view want;
};

// Literals with NUL bytes keep their full length.
template <size_t N>
std::string B(const char (&s)[N]) {
  // N counts the literal's closing NUL, which is dropped: B("hello\x00") has N = 7 and gives 6
  // bytes, the last a NUL.
  return std::string(s, N - 1);
}

TEST(DetectContentType, Signatures) {
  // Literals are split where a hex escape would otherwise swallow the next letter, as in "\x0c"
  // "b". In the mp4 rows the first four bytes are the box size: 0x14 is 20 and takes in the brand
  // at offset 16, while 0x10 is 16 and leaves "mp41" at offset 12, the minor version, which does
  // not count. A size of 0x40 is 64, more than the 16 bytes given.
  const Case cases[] = {
      {"empty", "", kText},
      {"greeting", "hello\n", kText},
      {"text with ESC and FF", "a\x1b[0m\x0c" "b", kText},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich\n", kText},

      {"html", "<html>", kHTML},
      {"html upper with blank", "<HTML lang=en>", kHTML},
      {"doctype", "<!DOCTYPE HTML><p>x", kHTML},
      {"doctype mixed case", "<!doctype html>", kHTML},
      {"leading whitespace", " \t\r\n\x0c<html>", kHTML},
      {"comment", "<!-- x -->", kHTML},
      {"short tag", "<a href=\"/\">", kHTML},
      {"br", "<br>", kHTML},
      {"p", "<P>", kHTML},
      {"tag without terminating byte", "<html", kText},
      {"tag followed by letters", "<bridge>", kText},
      {"tag followed by slash", "<br/>", kText},
      {"unknown tag", "<section>", kText},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n  <?xml", "text/xml; charset=utf-8"},

      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf is not found after whitespace", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

      {"utf-16be bom", B("\xfe\xff\x00h"), "text/plain; charset=utf-16be"},
      {"utf-16le bom", B("\xff\xfeh\x00"), "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", kText},

      {"ico", B("\x00\x00\x01\x00\x01\x00"), "image/x-icon"},
      {"cur", B("\x00\x00\x02\x00\x01\x00"), "image/x-icon"},
      {"bmp", B("BM\x8a\x00\x00\x00"), "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", B("RIFF\x1a\x00\x00\x00WEBPVP8 "), "image/webp"},
      {"png", B("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"), "image/png"},
      {"jpeg", B("\xff\xd8\xff\xe0\x00\x10JFIF"), "image/jpeg"},

      {"aiff", B("FORM\x00\x00\x00\x10" "AIFF"), "audio/aiff"},
      {"mp3 with id3", B("ID3\x03\x00"), "audio/mpeg"},
      {"ogg", B("OggS\x00\x02"), "application/ogg"},
      {"midi", B("MThd\x00\x00\x00\x06\x00\x01"), "audio/midi"},
      {"avi", B("RIFF\x10\x00\x00\x00" "AVI LIST"), "video/avi"},
      {"wave", B("RIFF\x24\x00\x00\x00WAVEfmt "), "audio/wave"},
      {"mp4 major brand", B("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"), "video/mp4"},
      {"mp4 compatible brand", B("\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00mp41"), "video/mp4"},
      {"mp4 brand in minor version only", B("\x00\x00\x00\x10" "ftypisommp41"), kBinary},
      {"mp4 box longer than data", B("\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"), kBinary},
      {"webm", B("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01"), "video/webm"},

      {"eot", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", B("\x00\x01\x00\x00\x00\x10"), "font/ttf"},
      {"otf", "OTTO", "font/otf"},
      {"ttc", "ttcf", "font/collection"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},

      {"gzip", B("\x1f\x8b\x08\x00"), "application/x-gzip"},
      {"zip", B("PK\x03\x04\x14\x00"), "application/zip"},
      {"rar 4", B("Rar!\x1a\x07\x00\xcf"), "application/x-rar-compressed"},
      {"rar 5", B("Rar!\x1a\x07\x01\x00"), "application/x-rar-compressed"},
      {"wasm", B("\x00" "asm\x01\x00\x00\x00"), "application/wasm"},

      {"binary", B("\x00\x01\x02\x03"), kBinary},
      {"one NUL after text", B("hello\x00"), kBinary},
      {"truncated png", "\x89PNG", kText},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

// The binary data bytes of the standard: 00-08, 0B, 0E-1A, 1C-1F. One such
// byte anywhere in otherwise plain text decides; checked at every position
// of texts of several lengths, for every byte value.
TEST(DetectContentType, BinaryByteAnywhere) {
  // Takes an int so that 0x80 to 0xff stay positive and count as text. The gaps leave 09, 0A, 0C,
  // 0D and 1B as text too.
  auto binary = [](int c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  };
  // Lengths 1 to 20 give 210 positions, each tried with 255 byte values: 53,550 calls.
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 256; ++c) {
        if (c == '<') continue;  // "<aaa" is no tag, but keep the markup rules out of this
        std::string s(len, 'a');
        s[pos] = static_cast<char>(c);
        // ASSERT stops at the first mismatch, where EXPECT could print thousands.
        ASSERT_EQ(DetectContentType(s), binary(c) ? kBinary : kText)
            << "len " << len << " pos " << pos << " byte " << c;
      }
    }
  }
}

// Only the first 512 bytes count, for the patterns and for the binary test.
TEST(DetectContentType, LooksAtFirst512Bytes) {
  // The NUL has index 512, just past the last byte looked at; one 'a' fewer puts it at 511, and it
  // decides.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\0'), kText);
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\0'), kBinary);
  EXPECT_EQ(DetectContentType(std::string(512, ' ') + "<html>"), kText);
  // 506 blanks and the 6 bytes of the tag make exactly 512, so the '>' is the last byte seen.
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHTML);
  EXPECT_EQ(DetectContentType(std::string(507, ' ') + "<html>"), kText);  // no room for the '>'
}

}  // namespace
}  // namespace velport::http
