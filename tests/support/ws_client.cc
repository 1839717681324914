/*
 * Received bytes all pass through one buffer, buf_: Fill appends what a single recv yields, and
 * the constructor and ReadFrame cut complete pieces off its front, so bytes that arrive early wait
 * for the next read. Sending ends in SendRaw, shared by the handshake, SendFrame and SendMessage.
 * Waits for input run against a steady-clock deadline fixed when the operation starts, which
 * arriving data does not extend. The constructor reports failure only through its state: status_
 * stays 0 when no response head was read.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ws_script.h"
#include "velport/base/ascii.h"

namespace velport::testing {

int WsClient::Frame::closeCode() const {
  // The code is big-endian, and the casts keep bytes of 0x80 and up from turning negative: 0x03
  // 0xE8 gives 768 + 232 = 1000.
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

WsClient::WsClient(int port, const std::string& path, const std::string& fields, bool standard) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // With -1 here the destructor does not close the descriptor a second time.
    fd_ = -1;
    return;
  }
  // Small frames go out at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (standard)
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           std::string(kKey) + "\r\n";
  // Each line in `fields` brings its own CRLF, so the one added here is the blank line that ends
  // the head.
  req += fields + "\r\n";
  if (!SendRaw(req)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline)) return;
  head_ = buf_.substr(0, end + 4);
  // Frames that came in the same recv as the head stay in buf_ for ReadFrame.
  buf_.erase(0, end + 4);
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 101 ..." is read from its "101" and atoi stops at
  // the blank.
  if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string WsClient::Field(std::string_view name) const {
  size_t at = head_.find("\r\n");
  // `at` is the CRLF before the line being looked at, which skips the status line; the first field
  // that matches wins.
  while (at != std::string::npos && at + 2 < head_.size()) {
    const size_t next = head_.find("\r\n", at + 2);
    const std::string_view line(head_.data() + at + 2, next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = next;
  }
  return {};
}

bool WsClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WsClient::SendFrame(uint8_t b0, std::string_view payload) {
  return SendRaw(http::internal::testing::ClientFrame(b0, payload));
}

bool WsClient::SendMessage(bool text, std::string_view data, bool compress) {
  const uint8_t op = text ? 0x1 : 0x2;
  if (!compress) return SendFrame(0x80 | op, data);
  std::string z;
  deflater_.Compress(data, &z);
  // 0xC0 is FIN plus RSV1, the mark of a compressed message, so compressed text starts with 0xC1.
  return SendFrame(0xC0 | op, z);
}

bool WsClient::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on every turn, so an interrupted call does not restart the full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<WsClient::Frame> WsClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (buf_.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(buf_[1]);
      size_t at = 2;
      uint64_t len = b1 & 0x7F;
      // 126 and 127 announce a 2- or 8-byte big-endian length: 126 followed by 0x01 0x00 means 256
      // bytes, with the header ending at 4.
      if (len == 126) at = 4;
      if (len == 127) at = 10;
      const bool masked = (b1 & 0x80) != 0;
      if (buf_.size() >= at) {
        if (at > 2) {
          len = 0;
          for (size_t i = 2; i < at; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
        }
        const size_t total = at + (masked ? 4 : 0) + len;
        if (buf_.size() >= total) {
          Frame f;
          f.b0 = static_cast<uint8_t>(buf_[0]);
          f.masked = masked;
          // Counting back from the end skips the masking key, if there is one.
          f.payload = buf_.substr(total - len, len);
          if (masked)
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buf_[at + (i & 3)];
          buf_.erase(0, total);
          return f;
        }
      }
    }
    // A partial frame is left whole in buf_ and parsed again from its first byte, so a timeout
    // loses nothing.
    if (!Fill(deadline)) return std::nullopt;
  }
}

// Pass compressed frames in the order they arrived, as later ones may refer back to earlier
// output.
std::string WsClient::Inflate(const Frame& f) {
  std::string out;
  (void)inflater_.Feed(f.payload, &out, size_t{1} << 30);
  (void)inflater_.Finish(&out, size_t{1} << 30);
  return out;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Unread frames are dropped too, so call this only when no more ReadFrame is wanted.
    buf_.clear();
    if (!Fill(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      return true;
    }
  }
}

}  // namespace velport::testing
