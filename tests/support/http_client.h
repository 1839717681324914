// A minimal HTTP/1.1 client over raw sockets, for tests that check bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velport::testing {

struct Response {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string raw;  // every byte of the response as received

  // The first value of `name` (case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

class Conn {
 public:
  // Connects to 127.0.0.1:port, [::1]:port or a Unix socket path.
  static Conn Tcp(const std::string& host, int port);
  static Conn Unix(const std::string& path);
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Conn();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes);
  // Reads one response; `head` means the request was HEAD (no body).
  // nullopt if the connection closed first or nothing came in time.
  std::optional<Response> Read(bool head = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `text` has arrived (a response in progress: a streamed
  // event, say), without taking it from what Read will parse; false if
  // the connection closed first or it did not come in time.
  bool AwaitBytes(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection within `timeout` (all
  // further bytes are discarded into `rest`).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string* rest = nullptr);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<Response> Fetch(int port, const std::string& request, bool head = false);

}  // namespace velport::testing
