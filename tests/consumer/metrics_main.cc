// A program outside the velport tree that uses the metrics layer, built
// against an installed velport: serves its metrics on a free loopback
// port, fetches them from itself and shuts down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <velport/http/mux.h>
#include <velport/metrics/http_metrics.h>
#include <velport/velport.h>

namespace {

// Serves a metrics endpoint from its own process and scrapes it over a raw loopback socket, so the
// exit status tells whether the layer works for a separate program. main mounts the metrics
// handler on a mux, wraps that mux with Instrument so that requests to it are counted, and starts
// serving. fetch takes the bound address, sends one GET and returns the raw response, or an empty
// string when nothing could be exchanged. main then looks for the counter of its own scrapes and
// shuts the server down before it reports.
std::string fetch(const std::string& hostPort, const std::string& path) {
  const auto colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  // Limits each read to ten seconds, so a server that never answers ends the loop below with an
  // error instead of hanging the program.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close makes the server end the stream after its response, and that end of file
    // is what stops the read loop.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: consumer\r\nConnection: close\r\n\r\n";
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
  auto metrics = std::make_shared<velport::metrics::HTTPMetrics>();
  auto mux = std::make_shared<velport::http::ServeMux>();
  mux->Handle("GET /metrics", metrics->Handler());
  // Port 0 lets the system choose a free port; ctx->Addr() has the one actually bound.
  auto [ctx, err] = velport::Serve("127.0.0.1:0", metrics->Instrument(mux));
  if (err) {
    std::fprintf(stderr, "serve: %s\n", err.Message().c_str());
    return 1;
  }
  (void)fetch(ctx->Addr(), "/metrics");
  // The second scrape is the one checked, so a GET /metrics request has already been answered when
  // its counter is looked up.
  const std::string response = fetch(ctx->Addr(), "/metrics");
  // The search stops at the closing brace of the labels, so any count passes.
  const bool ok = response.starts_with("HTTP/1.1 200 ") &&
                  response.find("velport_http_requests_total{code=\"2xx\",method=\"GET\",route=\"GET /metrics\"}") !=
                      std::string::npos;
  (void)ctx->Shutdown(velport::Context::Background());
  if (!ok) {
    std::fprintf(stderr, "unexpected response:\n%s\n", response.c_str());
    return 1;
  }
  std::printf("consumer-metrics: ok\n");
  return 0;
}
