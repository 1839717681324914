// MessageAssembler: makes messages out of the frames FrameParser reads.
// It holds the rules across frames: a continuation needs a message to
// continue and a new data frame may not start inside one (1002), control
// frames may come between fragments; a compressed message is inflated as
// its pieces come, never past the largest message (1009); text is checked
// as UTF-8 across fragments, after inflating (1007); a close frame's
// payload is a code a peer may send and a UTF-8 reason, or nothing (1002,
// 1007).
//
// A plain value: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velport/base/utf8.h"
#include "velport/http/internal/ws/deflate.h"
#include "velport/http/internal/ws/frame_parser.h"

namespace velport::http::internal::ws {

class MessageAssembler {
 public:
  enum class Kind {
    None,   // nothing complete yet
    Text,   // Message() holds a whole message
    Binary,
    Ping,   // Control() holds the payload
    Pong,
    Close,  // CloseCode() and CloseReason(); NoStatus for an empty payload
    Error,  // the connection fails: close with ErrorCode()
  };

  // `inflater`: set when permessage-deflate is on; it outlives this.
  MessageAssembler(size_t maxMessage, Inflater* inflater) : max_(maxMessage), inflater_(inflater) {}

  // The parser's events, in order. Each gives None or Error, but for
  // OnEnd, which gives what the frame completed.
  Kind OnHeader(const FrameHeader& h);
  Kind OnPayload(std::string_view piece);
  Kind OnEnd();

  // The last message; the caller may move it out (the next starts empty).
  std::string& Message() noexcept { return msg_; }
  std::string_view Control() const noexcept { return ctrl_; }
  uint16_t CloseCode() const noexcept { return closeCode_; }
  std::string_view CloseReason() const noexcept;
  uint16_t ErrorCode() const noexcept { return errCode_; }
  const char* ErrorText() const noexcept { return errText_; }

 private:
  Kind Fail(uint16_t code, const char* what);
  Kind Inflated(Inflater::Status s, size_t from);
  bool CheckText(size_t from);

  size_t max_;
  Inflater* inflater_;
  bool inMessage_ = false;  // a data message has begun and not ended
  bool text_ = false;
  bool compressed_ = false;
  bool fin_ = false;
  Opcode frame_ = Opcode::Continuation;  // the current frame's
  std::string msg_;
  std::string ctrl_;
  utf8::Validator utf8_;
  uint16_t closeCode_ = 0;
  uint16_t errCode_ = 0;
  const char* errText_ = "";
};

}  // namespace velport::http::internal::ws
