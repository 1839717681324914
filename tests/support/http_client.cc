/*
 * Speaks just enough HTTP/1.1 over a blocking socket to split a byte stream into responses. Fill
 * is the one place here that receives: it appends to buf_, and Read, AwaitBytes and WaitClosed
 * look for what they need in that buffer, calling Fill until it is there or the deadline passes.
 * Read removes just the bytes of the response it returns, so the start of the next one stays
 * buffered for the next call. Once eof_ is set it stays set.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace velport::testing {

using Clock = std::chrono::steady_clock;

std::optional<std::string> Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

Conn Conn::Tcp(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  // A colon can occur in an IPv6 literal but not in an IPv4 one, so it picks the address family.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    fd = -1;
  }
  return Conn(fd);
}

Conn Conn::Unix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  // A leading '@' means an abstract name: its first byte becomes zero, and the length must count
  // the name's bytes exactly, since the kernel takes every counted byte as part of it. "@ab" adds
  // 3 to the offset, while "/ab" adds 4 with its terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (!path.empty() && path[0] == '@') a.sun_path[0] = '\0';
  else len += 1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    fd = -1;
  }
  return Conn(fd);
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

// send may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL turns a
// write to a closed peer into false instead of a SIGPIPE that would end the test.
bool Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits for input until the deadline, then does a single recv. False means end, error or timeout;
// eof_ tells them apart, as a timeout leaves it unset and a later call can still receive.
bool Conn::Fill(Clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[16384];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Conn::AwaitBytes(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buf_.find(text) == std::string::npos)
    if (!Fill(deadline)) return false;
  return true;
}

// A nullopt leaves buf_ untouched, so another Read parses the same response again from its first
// byte.
std::optional<Response> Conn::Read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline)) return std::nullopt;
  Response r;
  std::string block = buf_.substr(0, end);
  size_t pos = 0, nl = block.find("\r\n");
  r.statusLine = block.substr(0, nl);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter line keeps status
  // 0.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  pos = nl == std::string::npos ? block.size() : nl + 2;
  while (pos < block.size()) {
    nl = block.find("\r\n", pos);
    // The block was cut before the blank line, so its last header has no line end of its own.
    if (nl == std::string::npos) nl = block.size();
    std::string line = block.substr(pos, nl - pos);
    auto colon = line.find(':');
    std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
    pos = nl + 2;
  }
  size_t consumed = end + 4;
  // These replies end at the blank line even with a Content-Length, as a HEAD reply may carry one;
  // waiting for that body would run into the timeout. A 1xx is returned as a response of its own,
  // and the final one takes another Read.
  const bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  auto te = r.Header("Transfer-Encoding");
  auto cl = r.Header("Content-Length");
  if (noBody) {
  } else if (te && te->find("chunked") != std::string::npos) {
    // p is an offset into buf_ and stays valid while Fill appends. For "5\r\nhello\r\n0\r\n\r\n"
    // at offset 0, the size line ends at 1, the data starts at 3, the next size line is at 10 and
    // the response ends at 15.
    size_t p = consumed;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buf_.find("\r\n", p)) == std::string::npos)
        if (!Fill(deadline)) return std::nullopt;
      // Sizes are hexadecimal ("1a" is 26), and parsing stops at the first other character, so a
      // chunk extension after ';' is ignored.
      size_t size = std::stoul(buf_.substr(p, lineEnd - p), nullptr, 16);
      p = lineEnd + 2;
      if (size == 0) {
        while (buf_.find("\r\n", p) == std::string::npos)
          if (!Fill(deadline)) return std::nullopt;
        p = buf_.find("\r\n", p) + 2;  // no trailers expected
        break;
      }
      while (buf_.size() < p + size + 2)
        if (!Fill(deadline)) return std::nullopt;
      r.body.append(buf_, p, size);
      p += size + 2;
    }
    consumed = p;
  } else if (cl) {
    size_t n = std::stoul(*cl);
    while (buf_.size() < consumed + n)
      if (!Fill(deadline)) return std::nullopt;
    r.body = buf_.substr(consumed, n);
    consumed += n;
  } else {
    while (Fill(deadline)) {
    }
    // Without a length the close marks the end of the body, so running out of time first means it
    // is incomplete.
    if (!eof_) return std::nullopt;
    r.body = buf_.substr(consumed);
    consumed = buf_.size();
  }
  r.raw = buf_.substr(0, consumed);
  buf_.erase(0, consumed);
  return r;
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout, std::string* rest) {
  const auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  // Includes bytes that were buffered before this call, and leaves them in buf_.
  if (rest) *rest = buf_;
  return eof_;
}

std::optional<Response> Fetch(int port, const std::string& request, bool head) {
  Conn c = Conn::Tcp("127.0.0.1", port);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.Read(head);
}

}  // namespace velport::testing
