// The mixed-load benchmark's server: "/" answers "hello\n" at once and
// "/sleep?ms=N" sleeps N milliseconds in its handler (a stand-in for a
// database or upstream call) before answering "slept\n"; "/spin?ms=N"
// keeps its core busy for N milliseconds instead (a long computation)
// and answers "spun\n". Plain HTTP, or
// HTTPS (HTTP/2 or HTTP/1.1 by ALPN) with --tls. Runs until SIGTERM or
// SIGINT, then shuts down gracefully.
//
//   blocking_server [--tls CERT KEY] ADDRESS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "signal_stop.h"
#include "velport/velport.h"

namespace {

using velport::http::Request;
using velport::http::ResponseWriter;

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--tls CERT KEY] ADDRESS\n", argv0);
  std::exit(2);
}

// The value of "ms" in a raw query such as "ms=50"; 0 when absent.
long SleepMs(std::string_view query) {
  for (size_t at = 0; at < query.size();) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (pair.substr(0, 3) == "ms=") return std::strtol(std::string(pair.substr(3)).c_str(), nullptr, 10);
    at = amp + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "blocking_server";
  std::string cert, key;
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--tls") == 0) {
    if (at + 3 > argc) Usage(argv0);
    cert = argv[at + 1];
    key = argv[at + 2];
    at += 3;
  }
  if (at + 1 != argc) Usage(argv0);
  const std::string addr = argv[at];

  auto& mux = velport::http::DefaultServeMux();
  mux.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
  mux.HandleFunc("/sleep", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(SleepMs(r.RawQuery)));
    (void)w.Write("slept\n");
  });
  mux.HandleFunc("/spin", [](ResponseWriter& w, Request& r) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SleepMs(r.RawQuery));
    while (std::chrono::steady_clock::now() < until) {
    }
    (void)w.Write("spun\n");
  });

  // Before any thread starts, so only the waiter below takes them.
  const sigset_t stopSignals = bench::BlockStopSignals();

  auto [ctx, err] = cert.empty() ? velport::Serve(addr) : velport::ServeTLS(addr, nullptr, cert, key);
  if (err) {
    std::fprintf(stderr, "blocking_server: %s\n", velport::ErrorText(err).c_str());
    bench::EndNow(1);
  }
  std::fprintf(stderr, "blocking_server: serving %s on %s\n", cert.empty() ? "HTTP" : "HTTPS", ctx->Addr().c_str());

  bench::StopOnSignal(stopSignals,
                      [server = ctx->Server] { (void)server->Shutdown(velport::Context::Background()); });

  const velport::Error result = ctx->Wait();
  std::fprintf(stderr, "blocking_server: %s\n", velport::ErrorText(result).c_str());
  bench::EndNow(!result || result.Is(velport::http::ErrServerClosed) ? 0 : 1);
}
