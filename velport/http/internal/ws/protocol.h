// The WebSocket protocol's numbers (RFC 6455): opcodes and close codes,
// and which close codes a peer may send. Constants only.
#pragma once

#include <cstdint>

namespace velport::http::internal::ws {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

inline constexpr bool IsControl(Opcode op) noexcept { return (static_cast<uint8_t>(op) & 0x8) != 0; }

namespace close_code {
inline constexpr uint16_t Normal = 1000;
inline constexpr uint16_t GoingAway = 1001;
inline constexpr uint16_t Protocol = 1002;
inline constexpr uint16_t Unsupported = 1003;
inline constexpr uint16_t NoStatus = 1005;  // never on the wire: a close frame without a code
inline constexpr uint16_t Abnormal = 1006;  // never on the wire: the connection ended without one
inline constexpr uint16_t InvalidData = 1007;
inline constexpr uint16_t Policy = 1008;
inline constexpr uint16_t TooBig = 1009;
inline constexpr uint16_t MandatoryExtension = 1010;
inline constexpr uint16_t Internal = 1011;
}  // namespace close_code

// Whether a close frame may carry `code`: the defined ones that mean
// something on the wire, and those for libraries (3000-3999) and
// applications (4000-4999).
inline constexpr bool SendableCloseCode(uint16_t code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// The largest payload of a control frame.
inline constexpr uint64_t kMaxControlPayload = 125;

}  // namespace velport::http::internal::ws
