// Session: one WebSocket connection after its handshake, over a Stream:
// reads messages (answering pings, dropping pongs, answering the peer's
// close), writes messages and control frames, and fails the connection
// with the right close code on a protocol violation. Behind the public
// velport::http::WebSocket (websocket.h), whose rules it keeps.
//
// Threads: one reader (Read, and Close when no Read is under way) and one
// writer (Write, Ping, Close) at once, from any threads; the deadline
// setters from any thread. Frames go out whole and one at a time: the
// reader's own pongs and close replies wait for a writer's frame to end
// (and go before its next), under a write gate whose wait parks where the
// caller can park. Reader state (parser, assembler, inflater, read
// buffer, the peer's close) is the reader's alone; mu_ guards the gate's
// flags and the deadlines; the gate's holder alone touches the
// compressor, the frame buffer and the close-sent and write-error marks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velport/base/error.h"
#include "velport/base/parking_cond.h"
#include "velport/base/result.h"
#include "velport/http/internal/ws/deflate.h"
#include "velport/http/internal/ws/frame_parser.h"
#include "velport/http/internal/ws/handshake.h"
#include "velport/http/internal/ws/message_assembler.h"
#include "velport/http/internal/ws/protocol.h"
#include "velport/http/internal/ws/stream.h"

namespace velport::http::internal::ws {

// What a Read fails with once the peer's close frame has come: the
// errors it returns wrap this one. A function, so that other files' static
// errors may copy it.
const Error& CloseReceived();

class Session {
 public:
  using TimePoint = Stream::TimePoint;
  struct Config {
    size_t maxMessage = 16 << 20;
    std::optional<DeflateParams> deflate;  // permessage-deflate as agreed, if at all
    // How long a close waits for the peer's, and a close frame for the
    // peer to take it.
    std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(5);
  };
  struct Message {
    bool text = false;
    std::string data;
  };

  Session(std::unique_ptr<Stream> stream, Config config);
  ~Session();

  Result<Message> Read();
  Error Write(bool text, std::string_view data);
  Error Ping(std::string_view payload);
  Error Close(uint16_t code, std::string_view reason);

  void SetReadDeadline(TimePoint at);
  void SetWriteDeadline(TimePoint at);
  // The code and reason of the peer's close frame: 0 and empty until one
  // has come (NoStatus for one without a code). Safe once Read has failed
  // with CloseReceived(), on the reader's thread or after it.
  uint16_t PeerCloseCode() const noexcept { return peerCode_.load(std::memory_order_acquire); }
  const std::string& PeerCloseReason() const noexcept { return peerReason_; }

 private:
  // The write gate. Control frames go first: a message waits while one
  // waits, so that a writer sending message after message cannot hold a
  // pong back for long. False when `deadline` passed first.
  bool LockWrites(bool control, TimePoint deadline = TimePoint::max());
  bool TryLockWrites();
  void UnlockWrites();
  // Sends one frame with the gate held; a close frame marks the close as sent.
  Error SendLocked(Opcode op, std::string_view payload, bool rsv1);
  Error SendFrame(Opcode op, std::string_view payload);
  // Fails the connection: a close frame with `code` if the gate is free
  // (a writer stuck on a client that reads nothing would hold it), then
  // the stream closes.
  Error Fail(uint16_t code, std::string_view what);
  Error OnPeerClose();
  Result<Message> ReadLocked();

  std::unique_ptr<Stream> stream_;
  Config config_;

  // Reader state.
  std::optional<Inflater> inflater_;
  FrameParser parser_;
  MessageAssembler assembler_;
  std::unique_ptr<char[]> buf_;
  size_t bufStart_ = 0, bufEnd_ = 0;
  Error readErr_;  // sticky: the connection has ended for the reader
  std::atomic<bool> reading_{false};
  std::atomic<uint16_t> peerCode_{0};
  std::string peerReason_;

  // The write gate and what it guards.
  std::mutex mu_;
  ParkingCond gateFree_;
  bool writing_ = false;
  int controlWaiting_ = 0;
  bool closeSent_ = false;
  Error writeErr_;  // sticky: a write failed and the stream is broken
  TimePoint writeDeadline_ = TimePoint::max();
  TimePoint readDeadline_ = TimePoint::max();  // as the user set it
  std::optional<Deflater> deflater_;
  std::string frame_;  // the frame being sent, reused
};

}  // namespace velport::http::internal::ws
