// The parked-handler benchmark's server: handlers that wait on the library
// for as long as their clients like, beside a fast route.
//
//   "/"          answers "hello\n" at once.
//   "/upload"    reads the request body to its end, 4 KiB at a time, then
//                answers "read N bytes\n".
//   "/download"  writes a body of "mib=N" MiB (64 by default) in chunks of
//                "chunk=N" bytes (16 KiB by default) from one shared
//                buffer, so what a waiting download holds is the library's
//                and not a copy of its own.
//   "/poll"      waits on a Chan<std::string> until a value comes (or the
//                channel closes) and answers it.
//   "/release"   sends one value to each poll waiting when it starts and
//                answers "released N\n".
//   "/stats"     how many handlers of each kind wait right now and how many
//                ever started: "upload W S\ndownload W S\npoll W S\n".
//
// Plain HTTP, or HTTPS (HTTP/2 or HTTP/1.1 by ALPN) with --tls. --threads
// sets ServerOptions::Threads (0, the default: one loop per processor of
// the affinity mask). SIGTERM or SIGINT close the channel, so the polls
// end, and shut the server down gracefully.
//
//   parked_server [--threads N] [--tls CERT KEY] ADDRESS
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "signal_stop.h"
#include "velport/base/chan.h"
#include "velport/velport.h"

namespace {

using velport::http::Request;
using velport::http::ResponseWriter;

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--threads N] [--tls CERT KEY] ADDRESS\n", argv0);
  std::exit(2);
}

// The value of `name` in a raw query such as "mib=8&chunk=4096", or `dflt`.
long QueryLong(std::string_view query, std::string_view name, long dflt) {
  for (size_t at = 0; at < query.size();) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::strtol(std::string(pair.substr(name.size() + 1)).c_str(), nullptr, 10);
    at = amp + 1;
  }
  return dflt;
}

// Handlers of one kind: waiting now, and started in all.
struct Count {
  std::atomic<long> waiting{0};
  std::atomic<long> started{0};
};

// Counts a handler as waiting for as long as it lives.
class Waiting {
 public:
  explicit Waiting(Count& c) : c_(c) {
    c_.started.fetch_add(1, std::memory_order_relaxed);
    c_.waiting.fetch_add(1, std::memory_order_relaxed);
  }
  ~Waiting() { c_.waiting.fetch_sub(1, std::memory_order_relaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Count& c_;
};

Count uploads, downloads, polls;
constexpr size_t kMaxChunk = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "parked_server";
  std::string cert, key;
  velport::http::ServerOptions opts;
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    if (std::strcmp(argv[at], "--threads") == 0 && at + 1 < argc) {
      opts.Threads = std::atoi(argv[++at]);
    } else if (std::strcmp(argv[at], "--tls") == 0 && at + 2 < argc) {
      cert = argv[at + 1];
      key = argv[at + 2];
      at += 2;
    } else {
      Usage(argv0);
    }
  }
  if (at + 1 != argc) Usage(argv0);
  const std::string addr = argv[at];

  static const std::string chunkData(kMaxChunk, 'x');
  velport::Chan<std::string> ch;

  auto& mux = velport::http::DefaultServeMux();
  mux.HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
  mux.HandleFunc("/upload", [](ResponseWriter& w, Request& r) {
    long long total = 0;
    {
      Waiting counted(uploads);
      char buf[4096];
      for (;;) {
        auto [n, err] = r.body->Read(buf, sizeof buf);
        if (err) return;  // the client went; nobody to answer
        if (n == 0) break;
        total += static_cast<long long>(n);
      }
    }
    (void)w.Write("read " + std::to_string(total) + " bytes\n");
  });
  mux.HandleFunc("/download", [](ResponseWriter& w, Request& r) {
    Waiting counted(downloads);
    const long long total = QueryLong(r.RawQuery, "mib", 64) << 20;
    const size_t chunk =
        static_cast<size_t>(std::clamp<long>(QueryLong(r.RawQuery, "chunk", 16 * 1024), 1, long{kMaxChunk}));
    for (long long sent = 0; sent < total;) {
      const size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(chunk), total - sent));
      if (w.Write(std::string_view(chunkData.data(), n)).err) return;
      sent += static_cast<long long>(n);
    }
  });
  mux.HandleFunc("/poll", [ch](ResponseWriter& w, Request&) mutable {
    std::optional<std::string> v;
    {
      Waiting counted(polls);
      v = ch.Recv();
    }
    (void)w.Write(v ? *v : std::string("closed\n"));
  });
  mux.HandleFunc("/release", [ch](ResponseWriter& w, Request&) mutable {
    // Each counted poll takes exactly one value, so these sends all end.
    const long n = polls.waiting.load(std::memory_order_relaxed);
    long sent = 0;
    while (sent < n && ch.Send("released\n")) ++sent;
    (void)w.Write("released " + std::to_string(sent) + "\n");
  });
  mux.HandleFunc("/stats", [](ResponseWriter& w, Request&) {
    std::string out;
    for (auto [name, c] : {std::pair<const char*, Count*>{"upload", &uploads}, {"download", &downloads},
                           {"poll", &polls}})
      out += std::string(name) + " " + std::to_string(c->waiting.load()) + " " + std::to_string(c->started.load()) +
             "\n";
    (void)w.Write(out);
  });

  // Before any thread starts, so only the waiter below takes them.
  const sigset_t stopSignals = bench::BlockStopSignals();

  auto [ctx, err] = cert.empty() ? velport::Serve(addr, nullptr, opts) : velport::ServeTLS(addr, nullptr, cert, key, opts);
  if (err) {
    std::fprintf(stderr, "parked_server: %s\n", velport::ErrorText(err).c_str());
    bench::EndNow(1);
  }
  std::fprintf(stderr, "parked_server: serving %s on %s\n", cert.empty() ? "HTTP" : "HTTPS", ctx->Addr().c_str());

  bench::StopOnSignal(stopSignals, [ch, server = ctx->Server]() mutable {
    ch.Close();  // the polls answer "closed" and end
    (void)server->Shutdown(velport::Context::Background());
  });

  const velport::Error result = ctx->Wait();
  std::fprintf(stderr, "parked_server: %s\n", velport::ErrorText(result).c_str());
  bench::EndNow(!result || result.Is(velport::http::ErrServerClosed) ? 0 : 1);
}
