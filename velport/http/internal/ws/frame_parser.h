// FrameParser: reads the frames a client sends a server, from bytes that
// come in pieces split anywhere. Each call reports one thing: a frame's
// header, a piece of its payload (unmasked in place, in the caller's
// buffer), the frame's end, or the violation that fails the connection
// with its close code. What it checks is what one frame alone shows:
// the mask (a client must mask), the reserved bits (RSV1 only when
// permessage-deflate is on, and only on a message's first frame), known
// opcodes, control frames short and unfragmented, the 64-bit length's top
// bit clear, and a frame no longer than the largest message. The rules
// across frames (fragments, text, close payloads) are MessageAssembler's.
//
// A plain value: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velport/http/internal/ws/protocol.h"

namespace velport::http::internal::ws {

struct FrameHeader {
  bool fin = false;
  bool rsv1 = false;  // permessage-deflate: the message is compressed
  Opcode opcode = Opcode::Continuation;
  uint64_t length = 0;
};

class FrameParser {
 public:
  struct Limits {
    bool deflate = false;  // RSV1 allowed on a data message's first frame
    // Frames announcing more fail with 1009 at their header, before any
    // of the payload is read.
    uint64_t maxPayload = uint64_t{1} << 63;
  };
  enum class Event {
    NeedMore,  // all of the input is taken; feed more
    Header,    // Header() holds the new frame's header
    Payload,   // data[0, used) is a piece of the payload, unmasked
    End,       // the frame is over (after its last payload piece)
    Error,     // the connection fails: close with `code`; nothing more parses
  };
  struct Step {
    Event event = Event::NeedMore;
    size_t used = 0;  // bytes of the input taken
    uint16_t code = 0;
    const char* what = "";  // for Error: why, for the log and the close reason
  };

  explicit FrameParser(Limits limits) : limits_(limits) {}

  // Parses from data[0, n): one event per call. Call again with the input
  // past `used` (and more, when it said NeedMore).
  Step Parse(char* data, size_t n);
  const FrameHeader& Header() const noexcept { return header_; }

 private:
  enum class State { Head, Payload, End, Failed };
  Step Fail(uint16_t code, const char* what);
  // Checks and takes the header in head_ once it is whole; NeedMore while
  // it is not.
  Step TakeHead(size_t used);

  Limits limits_;
  State state_ = State::Head;
  unsigned char head_[14] = {};
  size_t headLen_ = 0;
  FrameHeader header_;
  unsigned char mask_[4] = {};
  uint64_t remaining_ = 0;
  size_t maskAt_ = 0;  // the mask byte for the next payload byte
};

}  // namespace velport::http::internal::ws
