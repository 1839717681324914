// A program outside the velport tree, built against an installed velport:
// serves on a free loopback port, fetches "/" from itself and shuts down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <velport/notify.h>
#include <velport/velport.h>

namespace {

// Sends one GET over a blocking connection and returns the raw response, status line and headers
// included. When the host part does not parse, the connect fails or the write falls short, the
// result is empty, which main reports as an unexpected response.
std::string fetch(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stays silent for ten seconds makes read return -1, which ends the loop below
  // with whatever has arrived so far.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The loop below reads to the end of the stream and does not look at Content-Length, so it
    // relies on the server closing the connection after this one response.
    const std::string req = "GET / HTTP/1.1\r\nHost: consumer\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

}  // namespace

int main() {
  velport::http::DefaultServeMux().HandleFunc(
      "/", [](velport::http::ResponseWriter& w, velport::http::Request&) { (void)w.Write("hello from a consumer\n"); });

  auto [ctx, err] = velport::Serve("127.0.0.1:0");
  if (err) {
    std::fprintf(stderr, "serve: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("serving on %s\n", ctx->Addr().c_str());
  // Without NOTIFY_SOCKET this sends nothing; it is here to link the call.
  if (velport::Error nerr = velport::NotifyReady()) std::fprintf(stderr, "notify: %s\n", nerr.Message().c_str());

  const std::string response = fetch(ctx->Addr());
  const bool ok = response.starts_with("HTTP/1.1 200 ") && response.ends_with("\r\n\r\nhello from a consumer\n");
  std::printf("%s", response.c_str());

  // ErrServerClosed is the expected result of a shutdown, so a missing error counts as a failure
  // too. The response is judged only afterwards, so the server is shut down even when the answer
  // was wrong.
  const velport::Error result = ctx->Shutdown(velport::Context::Background());
  if (!result.Is(velport::http::ErrServerClosed)) {
    std::fprintf(stderr, "shutdown: %s\n", velport::ErrorText(result).c_str());
    return 1;
  }
  if (!ok) {
    std::fprintf(stderr, "unexpected response\n");
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
