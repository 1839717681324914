// permessage-deflate's compression (RFC 7692) on zlib: raw DEFLATE, each
// message ending in a sync flush whose 00 00 FF FF is left off the wire
// and put back before inflating. With context takeover the sliding
// window carries over from message to message (both sides must agree:
// see handshake.h); without, each message starts afresh.
//
// Plain values, one thread at a time: a connection has one of each, its
// reader's Inflater and its writer's Deflater.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velport::http::internal::ws {

class Deflater {
 public:
  // `windowBits` 9..15 (zlib cannot write raw DEFLATE with an 8-bit
  // window); `level` as zlib's.
  Deflater(int windowBits, bool noContextTakeover, int level = Z_DEFAULT_COMPRESSION);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the compressed payload of the message `in` to `out`.
  void Compress(std::string_view in, std::string* out);

 private:
  z_stream z_{};
  bool noContextTakeover_;
};

class Inflater {
 public:
  enum class Status { Ok, TooBig, Bad };

  // Inflates any window up to 15 bits, whatever the peer chose.
  explicit Inflater(bool noContextTakeover);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends what a piece of a compressed message's payload inflates to.
  // TooBig as soon as `out` would pass `limit` bytes: inflating stops
  // there, so a small payload that inflates to gigabytes costs no more
  // than `limit` + 1 bytes. Bad for data that is not DEFLATE. After
  // either, the next message must not be fed (the connection fails).
  Status Feed(std::string_view in, std::string* out, size_t limit);
  // Ends the message: feeds the flush's tail the sender left off.
  Status Finish(std::string* out, size_t limit);

 private:
  z_stream z_{};
  bool noContextTakeover_;
};

}  // namespace velport::http::internal::ws
