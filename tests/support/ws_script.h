// Drives the WebSocket codec in memory as a server's reader does, for the
// codec's tests and its fuzz target: bytes are fed in parts through
// FrameParser and MessageAssembler, and what came out is written down as
// text lines ("text Hello", "binary 3 bytes 00ff10", "ping x", "pong x",
// "close 1000 bye", "error 1002"), so that how the input was split does
// not show. Also the client's frames, masked, for the scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velport/http/internal/ws/deflate.h"
#include "velport/http/internal/ws/frame_parser.h"
#include "velport/http/internal/ws/message_assembler.h"

namespace velport::http::internal::testing {

// A frame as a client sends it: first byte `b0` (FIN, RSV, opcode), the
// payload masked with `mask` unless `masked` is false; `lengthBytes` 0
// for the shortest length form, else 2 or 8 to force that one.
inline std::string ClientFrame(uint8_t b0, std::string_view payload, bool masked = true, int lengthBytes = 0,
                               uint32_t mask = 0x37fa213d) {
  std::string f(1, static_cast<char>(b0));
  const uint8_t m = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (lengthBytes == 0) lengthBytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (lengthBytes == 0) {
    f.push_back(static_cast<char>(m | n));
  } else if (lengthBytes == 2) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  const char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16), static_cast<char>(mask >> 8),
                       static_cast<char>(mask)};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  return f;
}

// Printable ASCII as it is, other bytes as \xNN.
inline std::string Escaped(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

class WsScript {
 public:
  explicit WsScript(size_t maxMessage = 1 << 20, bool deflate = false)
      : parser_(ws::FrameParser::Limits{deflate, maxMessage}), assembler_(maxMessage, nullptr) {
    if (deflate) {
      inflater_.emplace(false);
      assembler_ = ws::MessageAssembler(maxMessage, &*inflater_);
    }
  }

  void Feed(std::string_view part) {
    pending_.append(part);
    size_t at = 0;
    while (!stopped_) {
      const auto s = parser_.Parse(pending_.data() + at, pending_.size() - at);
      const std::string_view piece(pending_.data() + at, s.used);
      at += s.used;
      using E = ws::FrameParser::Event;
      using K = ws::MessageAssembler::Kind;
      K k = K::None;
      if (s.event == E::NeedMore) break;
      if (s.event == E::Error) {
        Stop(s.code);
        break;
      }
      if (s.event == E::Header) k = assembler_.OnHeader(parser_.Header());
      if (s.event == E::Payload) k = assembler_.OnPayload(piece);
      if (s.event == E::End) k = assembler_.OnEnd();
      switch (k) {
        case K::None:
          break;
        case K::Error:
          Stop(assembler_.ErrorCode());
          break;
        case K::Text:
          Log("text " + Escaped(assembler_.Message()));
          break;
        case K::Binary:
          Log("binary " + std::to_string(assembler_.Message().size()) + " bytes " + Escaped(assembler_.Message().substr(0, 16)));
          break;
        case K::Ping:
          Log("ping " + Escaped(assembler_.Control()));
          break;
        case K::Pong:
          Log("pong " + Escaped(assembler_.Control()));
          break;
        case K::Close:
          Log("close " + std::to_string(assembler_.CloseCode()) + " " + Escaped(assembler_.CloseReason()));
          break;
      }
    }
    pending_.erase(0, at);
  }

  const std::string& Events() const noexcept { return events_; }
  bool Stopped() const noexcept { return stopped_; }

 private:
  void Log(std::string_view line) {
    events_.append(line);
    events_.push_back('\n');
  }
  void Stop(uint16_t code) {
    Log("error " + std::to_string(code));
    stopped_ = true;
  }

  std::optional<ws::Inflater> inflater_;
  ws::FrameParser parser_;
  ws::MessageAssembler assembler_;
  std::string pending_;
  std::string events_;
  bool stopped_ = false;
};

}  // namespace velport::http::internal::testing
