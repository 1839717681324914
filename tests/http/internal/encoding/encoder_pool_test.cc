// The encoders as the wrapper uses them: a window sized to the body still
// decodes for bodies right at the size boundaries, whole or in pieces; an
// encoder from the thread's pool, whatever the stream it was dropped in
// (ended, cut off mid-body), gives the same bytes as a new one; and the
// pool stays within its bounds.
#include "velport/http/internal/encoding/encoder_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/decode.h"
#include "velport/http/internal/encoding/encoder.h"
#include "velport/http/internal/encoding/out_buffer.h"

namespace velport::http::internal {
namespace {

using testing::Decode;

constexpr ContentEncoding kCodings[] = {ContentEncoding::Gzip, ContentEncoding::Brotli, ContentEncoding::Zstd};
constexpr int kLevels[] = {5, 4, 3};  // the defaults, in kCodings' order

// Text with repeats near and far (so that matches reach across the whole
// window) and bytes that vary.
std::string Text(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "{\"id\":" + std::to_string(x % 1000) + ",\"k\":\"" + std::string(1 + (x >> 16) % 7, 'a' + (x >> 8) % 26) +
         "\"},";
  }
  s.resize(n);
  return s;
}

// `body` through `e`: in one call that ends the stream, or in uneven
// pieces and an end of its own.
std::string EncodeAll(Encoder& e, const std::string& body, bool whole) {
  OutBuffer out;
  if (whole) {
    EXPECT_FALSE(e.Encode(body, Encoder::Op::Finish, out));
  } else {
    size_t off = 0, piece = 1;
    while (off < body.size()) {
      const size_t n = std::min(piece, body.size() - off);
      EXPECT_FALSE(e.Encode(std::string_view(body).substr(off, n), Encoder::Op::Continue, out));
      off += n;
      piece = piece * 5 + 3;
    }
    EXPECT_FALSE(e.Encode({}, Encoder::Op::Finish, out));
  }
  return std::string(out.View());
}

TEST(EncoderWindow, DecodesAtEverySizeBoundary) {
  // Around each power of two the windows step at, and zlib's 262 bytes of
  // lookahead below it.
  std::vector<size_t> sizes = {1, 2, 100};
  for (int k = 9; k <= 20; ++k) {
    const size_t p = size_t{1} << k;
    for (size_t s : {p - 263, p - 262, p - 261, p - 1, p, p + 1}) sizes.push_back(s);
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string name(ContentEncodingName(kCodings[i]));
    for (const size_t size : sizes) {
      const std::string body = Text(size);
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(name + " " + std::to_string(size) + (whole ? " whole" : " in pieces"));
        PooledEncoder e = TakeEncoder(kCodings[i], kLevels[i], static_cast<int64_t>(size));
        ASSERT_TRUE(e);
        const std::optional<std::string> got = Decode(name, EncodeAll(*e, body, whole));
        ASSERT_TRUE(got) << "not one complete stream";
        EXPECT_TRUE(*got == body);
      }
    }
  }
}

TEST(EncoderWindow, GzipMatchesReachBackToTheBodysStart) {
  // The body's last bytes repeat its first, as far back as the body allows;
  // a window just the body's size leaves the first out of reach (zlib's
  // lookahead), and the repeat goes out as literals again.
  std::mt19937 rng(7);
  const auto bytes = [&](size_t n, int range) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(range == 26 ? 'a' + rng() % 26 : rng() % 256);
    return s;
  };
  for (int k = 10; k <= 14; ++k) {
    for (const size_t size : {(size_t{1} << k) - 100, size_t{1} << k}) {
      SCOPED_TRACE(size);
      constexpr size_t kRepeat = 128;
      const std::string head = bytes(kRepeat, 256);
      const std::string filler = bytes(size - 2 * kRepeat, 26);
      const std::string repeated = head + filler + head;
      const std::string fresh = head + filler + bytes(kRepeat, 256);
      std::unique_ptr<Encoder> a = NewEncoder(ContentEncoding::Gzip, 5, static_cast<int64_t>(size));
      std::unique_ptr<Encoder> b = NewEncoder(ContentEncoding::Gzip, 5, static_cast<int64_t>(size));
      ASSERT_TRUE(a && b);
      const std::string withRepeat = EncodeAll(*a, repeated, true);
      const std::string withoutRepeat = EncodeAll(*b, fresh, true);
      // The repeat costs a match of a few bytes instead of 128 literals.
      EXPECT_LT(withRepeat.size() + 100, withoutRepeat.size());
      EXPECT_EQ(Decode("gzip", withRepeat), repeated);
    }
  }
}

TEST(EncoderPool, AReusedEncoderStartsAfreshWhereverTheLastStreamStopped) {
  // Small enough that zstd's context for it fits the pool (one for a body
  // of unknown length does not, and is freed).
  constexpr int64_t kSize = 12 * 1024;
  const std::string body = Text(kSize);
  const std::string other = Text(300 * 1024).substr(1000, 48 * 1024);
  for (size_t i = 0; i < 3; ++i) {
    const std::string name(ContentEncodingName(kCodings[i]));
    SCOPED_TRACE(name);
    DrainEncoderPool();
    // What a new encoder makes of the body, known size and unknown.
    const std::string fresh = EncodeAll(*NewEncoder(kCodings[i], kLevels[i], kSize), body, true);
    const std::string freshUnknown = EncodeAll(*NewEncoder(kCodings[i], kLevels[i], 0), body, false);

    struct Before {
      const char* what;
      int64_t size;  // of the stream the encoder was dropped in
      size_t fed;    // bytes it took before; all: ended
      bool flushed;
    } cases[] = {
        {"ended", kSize, kSize, false},
        {"cut off mid-body", kSize, 5000, false},
        {"cut off after a flush", kSize, 9000, true},
        {"unknown size, cut off", 0, 30000, false},
    };
    for (const Before& c : cases) {
      SCOPED_TRACE(c.what);
      Encoder* first = nullptr;
      bool pooled = false;
      {
        PooledEncoder e = TakeEncoder(kCodings[i], kLevels[i], c.size);
        ASSERT_TRUE(e);
        first = e.get();
        OutBuffer out;
        const std::string_view in = std::string_view(other).substr(0, c.fed);
        const bool ends = c.fed == static_cast<size_t>(c.size);
        ASSERT_FALSE(e->Encode(in, ends ? Encoder::Op::Finish : Encoder::Op::Continue, out));
        if (c.flushed) {
          ASSERT_FALSE(e->Encode({}, Encoder::Op::Flush, out));
        }
        pooled = e->Restartable() && e->Footprint() <= kPoolBytes;
      }  // given back here, its stream as it was
      // gzip's are kept, and zstd's for a known small size; brotli's never.
      EXPECT_EQ(pooled, kCodings[i] == ContentEncoding::Gzip ||
                            (kCodings[i] == ContentEncoding::Zstd && c.size > 0));
      PooledEncoder again = TakeEncoder(kCodings[i], kLevels[i], c.size);
      ASSERT_TRUE(again);
      // (One that was freed may come back at the same address: only a
      // kept one is checked.)
      if (pooled) {
        EXPECT_EQ(again.get(), first);
      }
      again.reset();
      // The same bytes as a new encoder's, for either size.
      PooledEncoder e = TakeEncoder(kCodings[i], kLevels[i], kSize);
      EXPECT_EQ(EncodeAll(*e, body, true), fresh);
      e.reset();
      PooledEncoder u = TakeEncoder(kCodings[i], kLevels[i], 0);
      EXPECT_EQ(EncodeAll(*u, body, false), freshUnknown);
    }
  }
  DrainEncoderPool();
}

TEST(EncoderPool, KeepsAFewPerThreadWithinItsBytes) {
  DrainEncoderPool();
  // More full-size gzip encoders dropped than the pool keeps: taking them
  // all again finds at most what fits, the most recent first.
  std::vector<PooledEncoder> held;
  std::vector<Encoder*> made;
  for (size_t i = 0; i < kPoolSlots + 2; ++i) {
    held.push_back(TakeEncoder(ContentEncoding::Gzip, 5, 0));
    ASSERT_TRUE(held.back());
    made.push_back(held.back().get());
  }
  const size_t fits = std::min(kPoolSlots, kPoolBytes / made.front()->Footprint());
  ASSERT_GE(fits, 1u);
  held.clear();  // given back in order: the oldest are the ones freed
  std::vector<Encoder*> again;
  for (size_t i = 0; i < kPoolSlots + 2; ++i) again.push_back(TakeEncoder(ContentEncoding::Gzip, 5, 0).release());
  // The last `fits` made come back, newest first; then new ones (which
  // may take the addresses of those freed, but not of those still held).
  for (size_t i = 0; i < fits; ++i) EXPECT_EQ(again[i], made[made.size() - 1 - i]) << i;
  for (size_t i = fits; i < again.size(); ++i)
    for (size_t j = 0; j < fits; ++j) EXPECT_NE(again[i], again[j]);
  for (Encoder* e : again) delete e;

  // An encoder of another window is not restarted for a body it does not
  // fit, and stays for one it does.
  DrainEncoderPool();
  Encoder* small = TakeEncoder(ContentEncoding::Gzip, 5, 2000).release();
  GiveBackEncoder{}(small);
  PooledEncoder big = TakeEncoder(ContentEncoding::Gzip, 5, 0);
  EXPECT_NE(big.get(), small);
  // At another level too, with the bytes a new encoder at that level gives.
  PooledEncoder fits2000 = TakeEncoder(ContentEncoding::Gzip, 6, 1999);
  EXPECT_EQ(fits2000.get(), small);
  const std::string body = Text(1999);
  EXPECT_EQ(EncodeAll(*fits2000, body, false), EncodeAll(*NewEncoder(ContentEncoding::Gzip, 6, 1999), body, false));
  DrainEncoderPool();
}

}  // namespace
}  // namespace velport::http::internal
