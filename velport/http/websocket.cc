/*
 * Answers a WebSocket opening handshake and puts one message interface over two transports.
 * AcceptWebSocket checks the request and its origin, settles subprotocol and compression, sends a
 * 200 or a 101, and wraps the transport in a stream that a session then owns. The WebSocket's
 * reads, writes and deadlines go to that session, which reaches the client through TakenStream
 * over HTTP/1.1 or TunnelStream over HTTP/2. Refusals must come before the success answer, while
 * the response writer can still send an ordinary error status.
 */
#include "velport/http/websocket.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velport/http/internal/ws/handshake.h"
#include "velport/http/internal/ws/session.h"
#include "velport/http/internal/ws/stream.h"
#include "velport/http/taken_conn.h"

namespace velport::http {

namespace ws = internal::ws;

const Error ErrWebSocketClosed = ws::CloseReceived();

namespace {

// A connection taken over from the HTTP/1.1 server, as a WebSocket's stream.
class TakenStream final : public ws::Stream {
 public:
  explicit TakenStream(std::unique_ptr<TakenConn> c) : c_(std::move(c)) {}
  Result<size_t> ReadSome(char* buf, size_t n) override { return c_->Read(buf, n); }
  Error WriteAll(std::string_view data) override { return c_->Write(data); }
  Error Close() override { return c_->Close(); }
  void SetReadDeadline(TimePoint at) override { c_->SetReadDeadline(at); }
  void SetWriteDeadline(TimePoint at) override { c_->SetWriteDeadline(at); }

 private:
  // Sole owner: destroying the stream destroys the connection, which closes it if it is still
  // open.
  std::unique_ptr<TakenConn> c_;
};

// An HTTP/2 stream that an extended CONNECT opened (RFC 8441), as a
// WebSocket's stream: the client's DATA is the request's body, ours the
// response's, flushed at each write. It lives inside the handler's call.
// The stream's deadlines belong to its reader and its writer, so those
// set from elsewhere (a Close on the writer's thread bounds the reads)
// are kept here and handed on at each read's and write's start.
class TunnelStream final : public ws::Stream {
 public:
  TunnelStream(ResponseWriter& w, Body& body) : w_(w), body_(body) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    // Checked on entry only, so a Close from another thread stops the next read but does not wake
    // one already waiting in the body.
    if (closed_.load(std::memory_order_acquire)) return {0, ErrClosedStream()};
    (void)w_.SetReadDeadline(readBy_.load(std::memory_order_relaxed));
    return body_.Read(buf, n);
  }
  Error WriteAll(std::string_view data) override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream();
    (void)w_.SetWriteDeadline(writeBy_.load(std::memory_order_relaxed));
    auto [n, err] = w_.Write(data);
    if (err) return err;
    // Without the flush a small frame could sit in the response's buffer while the peer waits for
    // it.
    w_.Flush();
    return {};
  }
  // The stream itself ends when the handler returns; until then nothing
  // more is read or written on it.
  Error Close() override {
    closed_.store(true, std::memory_order_release);
    return {};
  }
  void SetReadDeadline(TimePoint at) override { readBy_.store(at, std::memory_order_relaxed); }
  void SetWriteDeadline(TimePoint at) override { writeBy_.store(at, std::memory_order_relaxed); }

 private:
  static Error ErrClosedStream() { return Error::New("websocket: the stream is closed"); }

  ResponseWriter& w_;
  Body& body_;
  std::atomic<bool> closed_{false};
  // Until a setter runs, max() is handed on, a time the clock does not reach. Relaxed order is
  // enough here and below, as no other data is published through these values.
  std::atomic<TimePoint> readBy_{TimePoint::max()};
  std::atomic<TimePoint> writeBy_{TimePoint::max()};
};

// Sends the error response and returns the same text as the caller's error, with a null WebSocket,
// so a caller must check the error first.
Result<std::unique_ptr<WebSocket>> Refuse(ResponseWriter& w, int status, const std::string& message) {
  WriteError(w, message, status);
  return {nullptr, Error::New(message)};
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<ws::Session> s, std::string subprotocol, bool compressed)
    : session_(std::move(s)), subprotocol_(std::move(subprotocol)), compressed_(compressed) {}

// Defined here, where Session is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
WebSocket::~WebSocket() = default;

Result<WebSocket::Message> WebSocket::Read() {
  auto [m, err] = session_->Read();
  if (err) return {{}, err};
  return {Message{m.text ? MessageType::Text : MessageType::Binary, std::move(m.data)}, {}};
}

Error WebSocket::Write(MessageType type, std::string_view data) {
  return session_->Write(type == MessageType::Text, data);
}

Error WebSocket::Ping(std::string_view payload) { return session_->Ping(payload); }

Error WebSocket::Close(uint16_t code, std::string_view reason) { return session_->Close(code, reason); }

uint16_t WebSocket::PeerCloseCode() const noexcept { return session_->PeerCloseCode(); }

const std::string& WebSocket::PeerCloseReason() const noexcept { return session_->PeerCloseReason(); }

void WebSocket::SetReadDeadline(std::chrono::steady_clock::time_point at) { session_->SetReadDeadline(at); }

void WebSocket::SetWriteDeadline(std::chrono::steady_clock::time_point at) { session_->SetWriteDeadline(at); }

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r, const WebSocketOptions& o) {
  const bool h2 = r.ProtoMajor == 2;
  ws::Refusal refusal = h2 ? ws::CheckExtendedConnect(r) : ws::CheckUpgradeRequest(r);
  // Headers must be in place before Refuse writes the response. Over HTTP/2 a 400 carries the
  // version only when the protocol asked for was "websocket"; a 400 for another protocol goes
  // without it.
  if (refusal.status == 426 || (h2 && refusal.status == 400 && r.Protocol == "websocket"))
    w.Headers().Set("Sec-WebSocket-Version", "13");
  if (refusal.status == 405) w.Headers().Set("Allow", h2 ? "CONNECT" : "GET");
  if (refusal.status != 0) return Refuse(w, refusal.status, refusal.message);
  // A CheckOrigin that is set replaces the default rule entirely, so it also decides on requests
  // that have no Origin.
  const bool originOk = o.CheckOrigin ? o.CheckOrigin(r)
                                      : !r.Headers.Has("Origin") || ws::OriginMatchesHost(r.Headers.Get("Origin"), r.Host);
  if (!originOk) return Refuse(w, 403, "websocket: origin not allowed");

  std::string subprotocol = ws::ChooseSubprotocol(r.Headers, o.Subprotocols);
  std::optional<ws::DeflateParams> deflate;
  // Left empty when compression is off or nothing acceptable was offered. The same value goes into
  // the session's config, the response header and Compressed(), so both ends agree on whether
  // frames may be compressed.
  if (o.Compression) deflate = ws::NegotiateDeflate(ws::ParseExtensions(r.Headers));

  ws::Session::Config config;
  config.maxMessage = o.MaxMessageSize;
  config.deflate = deflate;
  config.closeTimeout = o.CloseTimeout;
  std::unique_ptr<ws::Stream> stream;
  if (h2) {
    // The 200 opens the tunnel; the client sends nothing before it.
    Header& h = w.Headers();
    if (!subprotocol.empty()) h.Set("Sec-WebSocket-Protocol", subprotocol);
    if (deflate) h.Set("Sec-WebSocket-Extensions", ws::DeflateResponse(*deflate));
    w.WriteHeader(200);
    w.Flush();
    // The stream only borrows the writer and the body, so it must not be used after the handler's
    // call.
    stream = std::make_unique<TunnelStream>(w, *r.body);
  } else {
    auto [conn, err] = w.TakeOver();
    if (err) {
      // The result is dropped because its error is built from text alone; the one returned below
      // wraps err and so keeps the cause.
      Refuse(w, 500, "websocket: " + err.Message());
      return {nullptr, Error::Wrap("websocket: " + err.Message(), err)};
    }
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    // The accept value is computed from the key's exact characters, so blanks left around it would
    // give a value the client rejects: " abc " must be hashed as "abc".
    std::string_view key = r.Headers.Get("Sec-WebSocket-Key");
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    head += ws::AcceptKey(key);
    head += "\r\n";
    if (!subprotocol.empty()) head += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
    if (deflate) head += "Sec-WebSocket-Extensions: " + ws::DeflateResponse(*deflate) + "\r\n";
    head += "\r\n";
    // The connection is no longer the server's, so no error status can follow; returning destroys
    // conn, which closes it.
    if (Error e = conn->Write(head)) return {nullptr, Error::Wrap("websocket: " + e.Message(), e)};
    stream = std::make_unique<TakenStream>(std::move(conn));
  }
  auto session = std::make_unique<ws::Session>(std::move(stream), config);
  // Plain new, because the constructor is private and make_unique is not a friend. The subprotocol
  // is moved only now, after the response has used it.
  return {std::unique_ptr<WebSocket>(new WebSocket(std::move(session), std::move(subprotocol), deflate.has_value())),
          {}};
}

}  // namespace velport::http
