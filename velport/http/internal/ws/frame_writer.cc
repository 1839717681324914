/*
 * Builds outgoing frames as byte strings, copying the payload as given behind its header.
 * ClosePayload makes only the body of a close frame, which still needs a header.
 */
#include "velport/http/internal/ws/frame_writer.h"

namespace velport::http::internal::ws {

void AppendFrameHeader(std::string* out, Opcode op, uint64_t length, bool fin, bool rsv1) {
  out->push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | static_cast<uint8_t>(op)));
  if (length < 126) {
    out->push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    // 126 and 127 mark a big-endian length of 2 or 8 bytes: 300 is written as 126, 1, 44.
    out->push_back(126);
    out->push_back(static_cast<char>(length >> 8));
    out->push_back(static_cast<char>(length));
  } else {
    out->push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(length >> shift));
  }
}

std::string EncodeFrame(Opcode op, std::string_view payload, bool fin, bool rsv1) {
  std::string out;
  // 10 is the longest header without a mask: 2 bytes and a 64-bit length.
  out.reserve(payload.size() + 10);
  AppendFrameHeader(&out, op, payload.size(), fin, rsv1);
  out.append(payload);
  return out;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  if (code == close_code::NoStatus) return {};
  constexpr size_t kMaxReason = kMaxControlPayload - 2;
  if (reason.size() > kMaxReason) {
    // reason[n] is the first byte dropped. If a three-byte character starts at 122, n steps from
    // 123 to 122 and the character goes whole.
    size_t n = kMaxReason;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;  // not inside a character
    reason = reason.substr(0, n);
  }
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code));
  out.append(reason);
  return out;
}

}  // namespace velport::http::internal::ws
