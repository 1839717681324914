// The frames a server sends (RFC 6455): unmasked, the length in its
// shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velport/http/internal/ws/protocol.h"

namespace velport::http::internal::ws {

// Appends the header of a frame whose payload is `length` bytes.
void AppendFrameHeader(std::string* out, Opcode op, uint64_t length, bool fin = true, bool rsv1 = false);

// A whole frame: header and payload.
std::string EncodeFrame(Opcode op, std::string_view payload, bool fin = true, bool rsv1 = false);

// A close frame's payload: the code and as much of `reason` as fits the
// 125 bytes of a control frame, cut on a whole UTF-8 character. NoStatus
// gives the empty payload.
std::string ClosePayload(uint16_t code, std::string_view reason);

}  // namespace velport::http::internal::ws
