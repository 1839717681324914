/*
 * Header events set up the state that payload events fill and the end event judges. Control
 * payloads gather in ctrl_ and data payloads in msg_, so a ping between two fragments leaves the
 * half-built message as it was. A message's kind and compression come from its first frame and
 * hold through its continuations. A broken rule goes through Fail, which records the code and text
 * to be read after an Error.
 */
#include "velport/http/internal/ws/message_assembler.h"

#include <algorithm>

namespace velport::http::internal::ws {

MessageAssembler::Kind MessageAssembler::Fail(uint16_t code, const char* what) {
  errCode_ = code;
  // Keeps the pointer, not a copy, so `what` must outlive its readers, as the string literals
  // passed here do.
  errText_ = what;
  return Kind::Error;
}

MessageAssembler::Kind MessageAssembler::OnHeader(const FrameHeader& h) {
  frame_ = h.opcode;
  if (IsControl(h.opcode)) {
    ctrl_.clear();
    return Kind::None;
  }
  if (h.opcode == Opcode::Continuation) {
    if (!inMessage_) return Fail(close_code::Protocol, "continuation frame without a message");
  } else {
    if (inMessage_) return Fail(close_code::Protocol, "data frame inside a fragmented message");
    inMessage_ = true;
    text_ = h.opcode == Opcode::Text;
    compressed_ = h.rsv1;
    if (compressed_ && !inflater_) return Fail(close_code::Protocol, "compressed message without the extension");
    // The caller may have moved the last message out, which leaves msg_ unspecified until cleared.
    msg_.clear();
    utf8_.Reset();
  }
  fin_ = h.fin;
  // Uncompressed, the frame's length tells at once.
  if (!compressed_ && h.length > max_ - msg_.size()) return Fail(close_code::TooBig, "message too big");
  return Kind::None;
}

bool MessageAssembler::CheckText(size_t from) {
  // Feeds only the new bytes; utf8_ carries a character split between pieces, so C3 and then A9
  // pass as one.
  return !text_ || utf8_.Feed(std::string_view(msg_).substr(from));
}

MessageAssembler::Kind MessageAssembler::Inflated(Inflater::Status s, size_t from) {
  if (s == Inflater::Status::TooBig) {
    // Text already bad within the limit says so first, as it would have
    // had the payload come in smaller pieces.
    msg_.resize(std::min(msg_.size(), max_));
    if (!CheckText(from)) return Fail(close_code::InvalidData, "invalid UTF-8 in a text message");
    return Fail(close_code::TooBig, "message too big");
  }
  if (s == Inflater::Status::Bad) return Fail(close_code::InvalidData, "invalid compressed data");
  if (!CheckText(from)) return Fail(close_code::InvalidData, "invalid UTF-8 in a text message");
  return Kind::None;
}

MessageAssembler::Kind MessageAssembler::OnPayload(std::string_view piece) {
  if (IsControl(frame_)) {
    ctrl_.append(piece);  // the parser bounds control frames
    return Kind::None;
  }
  const size_t from = msg_.size();
  if (compressed_) return Inflated(inflater_->Feed(piece, &msg_, max_), from);
  msg_.append(piece);
  if (!CheckText(from)) return Fail(close_code::InvalidData, "invalid UTF-8 in a text message");
  return Kind::None;
}

std::string_view MessageAssembler::CloseReason() const noexcept {
  return ctrl_.size() > 2 ? std::string_view(ctrl_).substr(2) : std::string_view();
}

MessageAssembler::Kind MessageAssembler::OnEnd() {
  switch (frame_) {
    case Opcode::Ping:
      return Kind::Ping;
    case Opcode::Pong:
      return Kind::Pong;
    case Opcode::Close: {
      if (ctrl_.empty()) {
        closeCode_ = close_code::NoStatus;
        return Kind::Close;
      }
      if (ctrl_.size() == 1) return Fail(close_code::Protocol, "close frame with a 1-byte payload");
      // Big-endian: 03 E8 gives 1000. Without the casts a signed char E8 would extend its sign and
      // give 65512.
      closeCode_ = static_cast<uint16_t>((static_cast<unsigned char>(ctrl_[0]) << 8) | static_cast<unsigned char>(ctrl_[1]));
      if (!SendableCloseCode(closeCode_)) return Fail(close_code::Protocol, "invalid close code");
      // A validator of its own, since utf8_ may be halfway through a fragmented text message.
      utf8::Validator v;
      if (!v.Feed(CloseReason()) || !v.Complete()) return Fail(close_code::InvalidData, "invalid UTF-8 in a close reason");
      return Kind::Close;
    }
    default:
      break;
  }
  if (!fin_) return Kind::None;
  if (compressed_) {
    // Finish can still append bytes, so they are checked before Complete decides whether the text
    // ends mid-character.
    const size_t from = msg_.size();
    if (Inflated(inflater_->Finish(&msg_, max_), from) == Kind::Error) return Kind::Error;
  }
  if (text_ && !utf8_.Complete()) return Fail(close_code::InvalidData, "invalid UTF-8 in a text message");
  inMessage_ = false;
  return text_ ? Kind::Text : Kind::Binary;
}

}  // namespace velport::http::internal::ws
