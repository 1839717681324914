#include "velport/http/internal/ws/session.h"

#include <algorithm>
#include <cstring>

#include "velport/http/internal/ws/frame_writer.h"

namespace velport::http::internal::ws {

const Error& CloseReceived() {
  static const Error err = Error::New("websocket: close received");
  return err;
}

namespace {

// Bounds what one read takes; a frame larger than this is read in pieces.
constexpr size_t kReadBuffer = 16 * 1024;
// Payloads at least this large go out in a write of their own, after
// their header, rather than copied behind it.
constexpr size_t kCopyLimit = 16 * 1024;

const Error kErrCloseSent = Error::New("websocket: close sent");

std::string CloseText(uint16_t code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (code == close_code::NoStatus) s += " (no status)";
  if (!reason.empty()) s.append(": ").append(reason);
  return s;
}

}  // namespace

Session::Session(std::unique_ptr<Stream> stream, Config config)
    : stream_(std::move(stream)),
      config_(config),
      parser_(FrameParser::Limits{config.deflate.has_value(), config.maxMessage}),
      assembler_(config.maxMessage, nullptr),
      buf_(new char[kReadBuffer]) {
  if (config_.deflate) {
    inflater_.emplace(config_.deflate->clientNoContextTakeover);
    assembler_ = MessageAssembler(config.maxMessage, &*inflater_);
  }
}

Session::~Session() { (void)stream_->Close(); }

bool Session::LockWrites(bool control, TimePoint deadline) {
  std::unique_lock lk(mu_);
  bool got;
  if (control) {
    ++controlWaiting_;
    got = gateFree_.WaitUntil(lk, deadline, [&] { return !writing_; });
    --controlWaiting_;
  } else {
    got = gateFree_.WaitUntil(lk, deadline, [&] { return !writing_ && controlWaiting_ == 0; });
  }
  if (!got) {
    if (control) gateFree_.NotifyAll();  // a message may have waited for this one
    return false;
  }
  writing_ = true;
  return true;
}

bool Session::TryLockWrites() {
  std::lock_guard lk(mu_);
  if (writing_) return false;
  writing_ = true;
  return true;
}

void Session::UnlockWrites() {
  std::lock_guard lk(mu_);
  writing_ = false;
  gateFree_.NotifyAll();
}

Error Session::SendLocked(Opcode op, std::string_view payload, bool rsv1) {
  if (writeErr_) return writeErr_;
  if (closeSent_) return kErrCloseSent;
  TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    deadline = writeDeadline_;
  }
  // A close frame is the last thing sent: it waits no longer than the
  // close's own bound for a peer that does not read.
  if (op == Opcode::Close) deadline = std::min(deadline, std::chrono::steady_clock::now() + config_.closeTimeout);
  stream_->SetWriteDeadline(deadline);
  frame_.clear();
  AppendFrameHeader(&frame_, op, payload.size(), true, rsv1);
  Error err;
  if (payload.size() < kCopyLimit) {
    frame_.append(payload);
    err = stream_->WriteAll(frame_);
  } else {
    err = stream_->WriteAll(frame_);
    if (!err) err = stream_->WriteAll(payload);
  }
  if (frame_.capacity() > 2 * kCopyLimit) std::string().swap(frame_);
  if (err) writeErr_ = err;
  if (op == Opcode::Close) closeSent_ = true;
  return err;
}

Error Session::SendFrame(Opcode op, std::string_view payload) {
  (void)LockWrites(true);
  Error err = SendLocked(op, payload, false);
  UnlockWrites();
  return err;
}

Error Session::Write(bool text, std::string_view data) {
  const Opcode op = text ? Opcode::Text : Opcode::Binary;
  (void)LockWrites(false);
  Error err;
  if (config_.deflate) {
    // Made at the first message: zlib's compressor takes some 256 KiB,
    // which a connection that never writes should not hold.
    if (!deflater_) deflater_.emplace(config_.deflate->serverMaxWindowBits, config_.deflate->serverNoContextTakeover);
    std::string compressed;
    deflater_->Compress(data, &compressed);
    err = SendLocked(op, compressed, true);
  } else {
    err = SendLocked(op, data, false);
  }
  UnlockWrites();
  return err;
}

Error Session::Ping(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) return Error::New("websocket: ping payload longer than 125 bytes");
  return SendFrame(Opcode::Ping, payload);
}

Error Session::Fail(uint16_t code, std::string_view what) {
  if (TryLockWrites()) {
    (void)SendLocked(Opcode::Close, ClosePayload(code, what), false);
    UnlockWrites();
  }
  (void)stream_->Close();
  readErr_ = Error::New("websocket: " + std::string(what) + " (close " + std::to_string(code) + ")");
  return readErr_;
}

Error Session::OnPeerClose() {
  const uint16_t code = assembler_.CloseCode();
  peerReason_.assign(assembler_.CloseReason());
  peerCode_.store(code, std::memory_order_release);
  // Answered with its own code, unless a close went out already; the
  // server then ends the connection first, as it should. A writer stuck
  // on a peer that reads nothing holds the answer up for a bounded time.
  if (LockWrites(true, std::chrono::steady_clock::now() + config_.closeTimeout)) {
    if (!closeSent_) (void)SendLocked(Opcode::Close, ClosePayload(code, ""), false);
    UnlockWrites();
  }
  (void)stream_->Close();
  readErr_ = Error::Wrap(CloseText(code, peerReason_), CloseReceived());
  return readErr_;
}

Result<Session::Message> Session::Read() {
  if (reading_.exchange(true, std::memory_order_acquire))
    return {{}, Error::New("websocket: concurrent reads")};
  auto r = ReadLocked();
  reading_.store(false, std::memory_order_release);
  return r;
}

Result<Session::Message> Session::ReadLocked() {
  if (readErr_) return {{}, readErr_};
  for (;;) {
    const FrameParser::Step s = parser_.Parse(buf_.get() + bufStart_, bufEnd_ - bufStart_);
    const std::string_view piece(buf_.get() + bufStart_, s.used);
    bufStart_ += s.used;
    MessageAssembler::Kind k = MessageAssembler::Kind::None;
    switch (s.event) {
      case FrameParser::Event::Error:
        return {{}, Fail(s.code, s.what)};
      case FrameParser::Event::Header:
        k = assembler_.OnHeader(parser_.Header());
        break;
      case FrameParser::Event::Payload:
        k = assembler_.OnPayload(piece);
        break;
      case FrameParser::Event::End:
        k = assembler_.OnEnd();
        break;
      case FrameParser::Event::NeedMore: {
        bufStart_ = bufEnd_ = 0;  // the parser keeps a partial header itself
        auto [n, err] = stream_->ReadSome(buf_.get(), kReadBuffer);
        if (err || n == 0) {
          (void)stream_->Close();
          readErr_ = err ? Error::Wrap("websocket: " + err.Message(), err)
                         : Error::New("websocket: connection ended without a close frame (close 1006)");
          return {{}, readErr_};
        }
        bufEnd_ = n;
        continue;
      }
    }
    switch (k) {
      case MessageAssembler::Kind::None:
      case MessageAssembler::Kind::Pong:
        break;
      case MessageAssembler::Kind::Error:
        return {{}, Fail(assembler_.ErrorCode(), assembler_.ErrorText())};
      case MessageAssembler::Kind::Ping: {
        (void)LockWrites(true);
        // After a close of ours has gone out, pings get no answer.
        if (!closeSent_) (void)SendLocked(Opcode::Pong, assembler_.Control(), false);
        UnlockWrites();
        break;
      }
      case MessageAssembler::Kind::Close:
        return {{}, OnPeerClose()};
      case MessageAssembler::Kind::Text:
      case MessageAssembler::Kind::Binary: {
        Message m{k == MessageAssembler::Kind::Text, std::move(assembler_.Message())};
        assembler_.Message() = std::string();  // bounded memory: the next starts small
        return {std::move(m), {}};
      }
    }
  }
}

Error Session::Close(uint16_t code, std::string_view reason) {
  if (!SendableCloseCode(code)) return Error::New("websocket: close code " + std::to_string(code) + " may not be sent");
  Error err = SendFrame(Opcode::Close, ClosePayload(code, reason));
  if (err) {
    (void)stream_->Close();
    return err;
  }
  // The peer's close ends the connection, within a bounded time: a Read
  // under way on another thread will see it, else this waits for it here.
  {
    std::lock_guard lk(mu_);
    stream_->SetReadDeadline(std::min(readDeadline_, std::chrono::steady_clock::now() + config_.closeTimeout));
  }
  if (reading_.exchange(true, std::memory_order_acquire)) return {};
  Error readErr;
  for (;;) {
    auto [m, e] = ReadLocked();
    if (e) {
      readErr = e;
      break;
    }
  }
  (void)stream_->Close();
  reading_.store(false, std::memory_order_release);
  return readErr.Is(CloseReceived()) ? Error() : readErr;
}

void Session::SetReadDeadline(TimePoint at) {
  std::lock_guard lk(mu_);
  readDeadline_ = at;
  stream_->SetReadDeadline(at);
}

void Session::SetWriteDeadline(TimePoint at) {
  std::lock_guard lk(mu_);
  writeDeadline_ = at;
}

}  // namespace velport::http::internal::ws
