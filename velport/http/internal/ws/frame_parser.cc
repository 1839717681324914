/*
 * Turns client bytes into frame events with a small state machine: the header is gathered in head_
 * across calls, the payload is unmasked where it lies, and the end is reported by a call that
 * takes no input. A failure is final, as later calls only repeat an error. Payload bytes reported
 * as used must not be passed again, since they have already been changed in place.
 */
#include "velport/http/internal/ws/frame_parser.h"

#include <algorithm>
#include <cstring>

namespace velport::http::internal::ws {

namespace {

bool KnownOpcode(unsigned op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

// The header's size once its first two bytes are known.
size_t HeadSize(const unsigned char* h) {
  // A second byte of 0xFE (mask bit and 126) gives 2 + 2 + 4 = 8 bytes; the largest result, 14, is
  // the size of head_.
  const unsigned len7 = h[1] & 0x7F;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + ext + ((h[1] & 0x80) ? 4 : 0);
}

}  // namespace

FrameParser::Step FrameParser::Fail(uint16_t code, const char* what) {
  state_ = State::Failed;
  return Step{Event::Error, 0, code, what};
}

FrameParser::Step FrameParser::Parse(char* data, size_t n) {
  switch (state_) {
    case State::Failed:
      return Step{Event::Error, 0, close_code::Protocol, "parse after an error"};
    // Reported even when n is 0, so a caller whose input ran out with the last payload byte must
    // call once more to see the end.
    case State::End:
      state_ = State::Head;
      return Step{Event::End, 0};
    case State::Payload: {
      if (n == 0) return Step{};
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      auto* p = reinterpret_cast<unsigned char*>(data);
      // maskAt_ carries the mask's phase between pieces: after a first piece of 5 bytes the next
      // one starts at mask_[1].
      for (size_t i = 0; i < take; ++i) p[i] ^= mask_[(maskAt_ + i) & 3];
      maskAt_ = (maskAt_ + take) & 3;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::End;
      return Step{Event::Payload, take};
    }
    case State::Head:
      break;
  }
  // The header, gathered across calls: two bytes say how long the rest is.
  size_t used = 0;
  while (used < n) {
    const size_t want = headLen_ < 2 ? 2 : HeadSize(head_);
    const size_t take = std::min(want - headLen_, n - used);
    std::memcpy(head_ + headLen_, data + used, take);
    headLen_ += take;
    used += take;
    if (headLen_ < want) break;
    if (want == 2) {
      // The first two bytes tell most violations; say so before the rest.
      const unsigned b0 = head_[0], b1 = head_[1];
      const unsigned op = b0 & 0x0F;
      if (b0 & 0x30) return Fail(close_code::Protocol, "reserved bits set");
      if (!KnownOpcode(op)) return Fail(close_code::Protocol, "unknown opcode");
      const bool control = (op & 0x8) != 0;
      if ((b0 & 0x40) && (!limits_.deflate || control || op == 0))
        return Fail(close_code::Protocol, "RSV1 set where no extension allows it");
      if (!(b1 & 0x80)) return Fail(close_code::Protocol, "client frame not masked");
      if (control && !(b0 & 0x80)) return Fail(close_code::Protocol, "fragmented control frame");
      if (control && (b1 & 0x7F) > kMaxControlPayload) return Fail(close_code::Protocol, "control frame too long");
      // 126 and 127 only announce a longer length field, so those frames are measured in TakeHead.
      if ((b1 & 0x7F) < 126 && (b1 & 0x7F) > limits_.maxPayload) return Fail(close_code::TooBig, "message too big");
      continue;  // to the rest of the header
    }
    return TakeHead(used);
  }
  return Step{Event::NeedMore, used};
}

FrameParser::Step FrameParser::TakeHead(size_t used) {
  const unsigned len7 = head_[1] & 0x7F;
  uint64_t len = len7;
  size_t at = 2;
  if (len7 == 126) {
    len = (uint64_t{head_[2]} << 8) | head_[3];
    at = 4;
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    at = 10;
    if (len >> 63) return Fail(close_code::Protocol, "frame length with its top bit set");
  }
  if (len > limits_.maxPayload) return Fail(close_code::TooBig, "message too big");
  std::memcpy(mask_, head_ + at, 4);
  header_.fin = (head_[0] & 0x80) != 0;
  header_.rsv1 = (head_[0] & 0x40) != 0;
  header_.opcode = static_cast<Opcode>(head_[0] & 0x0F);
  header_.length = len;
  headLen_ = 0;
  maskAt_ = 0;
  remaining_ = len;
  // An empty frame skips Payload, where a call without input would answer NeedMore instead of End.
  state_ = len == 0 ? State::End : State::Payload;
  return Step{Event::Header, used};
}

}  // namespace velport::http::internal::ws
