// Decoding compressed bodies in tests, with the codings' own libraries, so
// that what the server sends is judged by a decoder that is not its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velport::testing {

// `body` decoded from `coding` ("gzip", "br" or "zstd"); nullopt unless it
// is exactly one complete, valid stream (truncated, corrupt or followed by
// other bytes: nullopt).
std::optional<std::string> Decode(std::string_view coding, std::string_view body);

// Decodes a stream as it arrives, for a body that is still being sent.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view coding);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  // Takes the next bytes and returns what they decode to so far; false
  // once the stream was found invalid.
  bool Feed(std::string_view in, std::string& out);
  // Whether the stream has ended (its final block or frame was decoded).
  bool Ended() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velport::testing
