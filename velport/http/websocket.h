// WebSocket (RFC 6455) for handlers: AcceptWebSocket answers a request's
// opening handshake and takes its connection over; the WebSocket it gives
// reads and writes whole messages, with permessage-deflate (RFC 7692)
// when the client offers it and the options allow.
//
//   auto [ws, err] = AcceptWebSocket(w, r);
//   if (err) return;  // the client has had its answer (400, 403, 426...)
//   for (;;) {
//     auto [m, err] = ws->Read();
//     if (err) return;  // the peer closed, or the connection failed
//     if (ws->Write(m.Type, m.Data)) return;
//   }
//
// Over HTTP/1.1 the client asks with a GET and an Upgrade; over HTTP/2
// with an extended CONNECT (RFC 8441), which a browser sends only to a
// server with ServerOptions::EnableConnectProtocol on. Route the path
// without a method ("/ws/echo", not "GET /ws/echo") so that both reach
// the handler; AcceptWebSocket refuses other methods itself.
//
// Threads: one reader (Read) and one writer (Write, Ping, Close) at once,
// from any threads: a writer on a thread of the program's own while the
// handler reads, say. Frames never interleave: a pong or close the
// library sends while reading waits for a frame being written to end.
// Waits park like the library's others (on a server thread the handler's
// stack parks; elsewhere the thread blocks). Over HTTP/1.1 the WebSocket
// may outlive the handler; destroying it closes the connection. Over
// HTTP/2 it is the request's stream, which ends when the handler returns:
// the handler keeps it until then and destroys it before. There a Close
// on another thread than the reader's bounds the reads to come; a read
// under way ends when the client's close (or anything) arrives, or when
// the stream or its connection ends.
//
// Memory: a message is held whole, up to MaxMessageSize (inflated); reads
// go through a buffer of 16 KiB; compression adds zlib's state (see
// WebSocketOptions::Compression).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velport/base/error.h"
#include "velport/base/result.h"
#include "velport/http/handler.h"
#include "velport/http/request.h"

namespace velport::http {

namespace internal::ws {
class Session;
}

struct WebSocketOptions {
  // The subprotocols the server speaks, in its order of preference: the
  // first that the client's Sec-WebSocket-Protocol lists is chosen. None
  // listed, or none in common: no subprotocol (the client decides whether
  // to go on).
  std::vector<std::string> Subprotocols;
  // Whether to accept the request's origin; false answers 403. Unset:
  // a request without Origin (not from a browser) is accepted, and one
  // with it when its host and port are the request's Host, so that a page
  // from another site cannot open a socket with its visitor's cookies.
  std::function<bool(const Request&)> CheckOrigin;
  // The largest message read, counted after inflating; a larger one
  // closes the connection with 1009 (inflating stops at the limit).
  size_t MaxMessageSize = 16 << 20;
  // Accept permessage-deflate when offered: messages written are
  // compressed, and compressed ones read are inflated. It costs memory:
  // zlib's compressor holds some 256 KiB from the first message written
  // on, its decompressor 40 KiB from the first compressed one read.
  bool Compression = true;
  // How long Close waits for the peer's close frame, and any close frame
  // for the peer to take it.
  std::chrono::steady_clock::duration CloseTimeout = std::chrono::seconds(5);
};

// Read's errors, once the peer's close frame has come, wrap this one
// (err.Is(ErrWebSocketClosed)); WebSocket::PeerCloseCode has its code.
extern const Error ErrWebSocketClosed;

class WebSocket {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Text;
    std::string Data;
  };
  // Close codes (RFC 6455 section 7.4.1); 3000-4999 are free for
  // libraries and applications.
  static constexpr uint16_t CloseNormal = 1000;
  static constexpr uint16_t CloseGoingAway = 1001;
  static constexpr uint16_t CloseProtocolError = 1002;
  static constexpr uint16_t CloseUnsupportedData = 1003;
  static constexpr uint16_t CloseNoStatus = 1005;  // a close frame without a code
  static constexpr uint16_t CloseInvalidData = 1007;
  static constexpr uint16_t ClosePolicyViolation = 1008;
  static constexpr uint16_t CloseTooBig = 1009;
  static constexpr uint16_t CloseInternalError = 1011;

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message, waiting for it. Pings are answered with pongs and
  // pongs dropped on the way. Fails when the peer closes (its close frame
  // answered, then the connection closed: the error wraps
  // ErrWebSocketClosed), when the peer breaks the protocol (the connection
  // is closed with 1002, 1007 for text that is not UTF-8, 1009 for a
  // message too big), past the read deadline ("i/o timeout"; the
  // connection is then closed), or when the connection ends; every later
  // Read fails the same way.
  Result<Message> Read();
  // Sends a message in one frame, waiting while the peer does not take
  // it (compressed when permessage-deflate is on). Text is sent as given:
  // keeping it UTF-8 is the caller's part, as a peer fails the connection
  // otherwise. Fails once the connection has failed or a close frame has
  // gone.
  Error Write(MessageType type, std::string_view data);
  // Sends a ping (up to 125 bytes); its pong is dropped by Read.
  Error Ping(std::string_view payload = {});
  // Sends a close frame with `code` (1000-1003, 1007-1011, 3000-4999)
  // and `reason` (cut to fit 123 bytes), then waits up to CloseTimeout for
  // the peer's close and closes the connection. When a Read is under way
  // on another thread, that Read sees the peer's close and Close returns
  // once its frame is sent. No error when the peer answered.
  Error Close(uint16_t code = CloseNormal, std::string_view reason = {});

  // The subprotocol chosen; empty for none.
  const std::string& Subprotocol() const noexcept { return subprotocol_; }
  // Whether permessage-deflate is on.
  bool Compressed() const noexcept { return compressed_; }
  // The peer's close code and reason: 0 and empty until Read has failed
  // with ErrWebSocketClosed (CloseNoStatus: it gave no code). For the
  // reader's thread, or after the reader is done.
  uint16_t PeerCloseCode() const noexcept;
  const std::string& PeerCloseReason() const noexcept;
  // Time limits for the reads and writes to come (NoDeadline clears);
  // none at first. A read past its deadline fails the connection.
  void SetReadDeadline(std::chrono::steady_clock::time_point at);
  void SetWriteDeadline(std::chrono::steady_clock::time_point at);

 private:
  friend Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter&, Request&, const WebSocketOptions&);
  WebSocket(std::unique_ptr<internal::ws::Session> s, std::string subprotocol, bool compressed);

  std::unique_ptr<internal::ws::Session> session_;
  std::string subprotocol_;
  bool compressed_;
};

// Answers the opening handshake of `r`: over HTTP/1.1 it takes the
// connection over (ResponseWriter::TakeOver) and sends the 101, over
// HTTP/2 it answers the extended CONNECT with 200 and keeps the stream. A
// request that does not ask for a WebSocket properly gets its answer here
// and an error back: 400 (not an upgrade, a bad key; over HTTP/2 another
// :protocol, or another version, with Sec-WebSocket-Version: 13), 405
// (not GET; over HTTP/2 not CONNECT), 426 with Sec-WebSocket-Version: 13
// (another version, HTTP/1.1), 403 (CheckOrigin refused), 500 (the writer
// cannot take its connection over). The 101 carries only the handshake's
// own fields, so a header set on `w` before does not go out; HTTP/2's 200
// carries them.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r, const WebSocketOptions& o = {});

}  // namespace velport::http
