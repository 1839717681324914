// Arbitrary bytes into a real connection of the HTTP/1.1 server (over an
// abstract Unix socket), with a handler that echoes. The server must not
// crash, must answer with well-formed responses, must end the connection
// after the client's end of input, and must send nothing after a response
// that said "Connection: close" (no request smuggled past a refusal).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace {

using namespace velport;

[[noreturn]] void Fail(const char* what, std::string_view got) {
  std::fprintf(stderr, "fuzz_http1: %s; response bytes (%zu):\n%.*s\n", what, got.size(),
               static_cast<int>(std::min<size_t>(got.size(), 4096)), got.data());
  std::abort();
}

class Echo final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string body;
    char buf[4096];
    for (;;) {
      auto [n, err] = r.body->Read(buf, sizeof buf);
      if (err || n == 0) break;
      if (body.size() < (1 << 20)) body.append(buf, n);
    }
    w.Headers().Set("X-Echo", "1");
    if (r.Method == "HEAD") w.Headers().Set("X-Head", "1");
    (void)w.Write(r.Method + " " + r.RequestURI + "\n");
    (void)w.Write(body);
  }
};

std::string gPath;

void StartServer() {
  gPath = "@velport-fuzz-http1-" + std::to_string(getpid());
  auto [ln, err] = net::ListenUnix(gPath);
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    std::abort();
  }
  // Lives for the whole run; reachable from here, so no leak report.
  static http::Server* server = new http::Server(std::make_shared<Echo>());
  server->SetThreads(2);
  std::thread([ln = ln] { (void)server->Serve(ln); }).detach();
}

int Connect() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, gPath.data(), gPath.size());
  a.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + gPath.size());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

// Sends `in` while reading, half-closes, reads to the end; aborts when the
// server neither answers nor closes within a generous bound.
std::string Exchange(std::string_view in) {
  const int fd = Connect();
  std::string out;
  size_t sent = 0;
  bool shut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sent == in.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (std::chrono::steady_clock::now() > deadline) Fail("connection neither answered nor closed", out);
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t n = send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (errno != EAGAIN) sent = in.size();  // the server closed: stop sending
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  close(fd);
  return out;
}

size_t HeaderValue(std::string_view head, std::string_view name, std::string_view* value) {
  // Field names from this server are canonical; match them as sent.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return 0;
  const size_t start = at + key.size();
  *value = head.substr(start, head.find("\r\n", start) - start);
  return 1;
}

// Walks the responses; aborts on a malformed one.
void CheckResponses(std::string_view all) {
  std::string_view s = all;
  while (!s.empty()) {
    if (s.size() < 12 || s.substr(0, 9) != "HTTP/1.1 " || s[12] != ' ') Fail("bad status line", all);
    for (int i = 9; i < 12; ++i)
      if (s[i] < '0' || s[i] > '9') Fail("bad status code", all);
    const int status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) Fail("truncated head", all);
    const std::string_view head = s.substr(0, end + 2);
    s.remove_prefix(end + 4);
    if (status < 200) continue;  // interim: the final response follows
    std::string_view v;
    const bool echo = HeaderValue(head, "X-Echo", &v) != 0;
    const bool isHead = HeaderValue(head, "X-Head", &v) != 0;
    const bool close = HeaderValue(head, "Connection", &v) != 0 && v == "close";
    if (isHead || status == 204 || status == 304) {
      // No body.
    } else if (HeaderValue(head, "Content-Length", &v)) {
      size_t n = 0;
      for (char c : v) n = n * 10 + static_cast<size_t>(c - '0');
      if (s.size() < n) Fail("short body", all);
      s.remove_prefix(n);
    } else if (HeaderValue(head, "Transfer-Encoding", &v)) {
      if (v != "chunked") Fail("unknown transfer coding", all);
      for (;;) {
        const size_t eol = s.find("\r\n");
        if (eol == std::string_view::npos) Fail("truncated chunk size", all);
        const size_t n = std::strtoull(std::string(s.substr(0, eol)).c_str(), nullptr, 16);
        s.remove_prefix(eol + 2);
        if (n == 0) {
          if (s.substr(0, 2) != "\r\n") Fail("bad last chunk", all);
          s.remove_prefix(2);
          break;
        }
        if (s.size() < n + 2 || s.substr(n, 2) != "\r\n") Fail("truncated chunk", all);
        s.remove_prefix(n + 2);
      }
    } else {
      return;  // the body ends with the connection
    }
    if (!echo && status >= 400 && !close) Fail("a refusal without Connection: close", all);
    if (close && !s.empty()) Fail("bytes after a response that closed the connection", all);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckResponses(Exchange(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
