// A WebSocket client over a raw loopback socket, for tests that check the
// server's frames byte for byte: it sends the opening handshake with
// whatever fields a test adds, masks its frames, and reads the server's
// frames as they are (inflating on request).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velport/http/internal/ws/deflate.h"

namespace velport::testing {

class WsClient {
 public:
  struct Frame {
    uint8_t b0 = 0;  // FIN, RSV and opcode
    bool masked = false;
    std::string payload;
    bool fin() const { return (b0 & 0x80) != 0; }
    bool rsv1() const { return (b0 & 0x40) != 0; }
    int opcode() const { return b0 & 0x0F; }
    // A close frame's code, 0 for none.
    int closeCode() const;
  };

  // Connects to 127.0.0.1:port and sends a GET of `path` asking for a
  // WebSocket; `fields` are more header lines ("Name: value\r\n" each),
  // `standard` false leaves out the usual ones but Host (for tests of
  // refusals). Then reads the response's head.
  WsClient(int port, const std::string& path, const std::string& fields = "", bool standard = true);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The response: status, the head as received, one field (empty when absent).
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  std::string Field(std::string_view name) const;
  static constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

  bool SendRaw(std::string_view bytes);
  // A masked frame with first byte `b0`.
  bool SendFrame(uint8_t b0, std::string_view payload);
  // A whole message in one frame, compressed when `compress` (the
  // client's compressor keeps its window across messages).
  bool SendMessage(bool text, std::string_view data, bool compress = false);

  // The next frame; nullopt when the connection closed first or nothing
  // came in `timeout`.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A frame's payload inflated (the client's inflater keeps its window).
  std::string Inflate(const Frame& f);
  // True when the server closed the connection within `timeout`, all
  // bytes before it discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string buf_;
  http::internal::ws::Deflater deflater_{15, false};
  http::internal::ws::Inflater inflater_{false};
};

}  // namespace velport::testing
