// A static file server on the library for bench/files.sh and
// bench/compress.sh: serves the tree below ROOT with FileServer on ADDRESS
// until SIGTERM or SIGINT, then shuts down gracefully. With --compress the
// file server is wrapped in Compress (default options, but for the gzip
// level when --gzip-level=N is given), which compresses what it sends as
// the client accepts. --handoff-after=MICROSECONDS sets
// ServerOptions::HandoffAfter (default 1000), to see what the watchdog
// that hands a loop over costs handlers that run long on one core;
// --poll-before-sleep=MICROSECONDS sets ServerOptions::PollBeforeSleep
// (default 50).
//
//   file_server [--compress [--gzip-level=N]] [--handoff-after=US] [--poll-before-sleep=US] ROOT ADDRESS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signal_stop.h"
#include "velport/http/compress.h"
#include "velport/http/file_server.h"
#include "velport/velport.h"

int main(int argc, char** argv) {
  bool compress = false;
  velport::http::CompressOptions options;
  velport::http::ServerOptions serverOptions;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--compress") == 0) {
      compress = true;
    } else if (std::strncmp(argv[first], "--gzip-level=", 13) == 0) {
      options.GzipLevel = std::atoi(argv[first] + 13);
    } else if (std::strncmp(argv[first], "--handoff-after=", 16) == 0) {
      serverOptions.HandoffAfter = std::chrono::microseconds(std::atoi(argv[first] + 16));
    } else if (std::strncmp(argv[first], "--poll-before-sleep=", 20) == 0) {
      serverOptions.PollBeforeSleep = std::chrono::microseconds(std::atoi(argv[first] + 20));
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr,
                 "usage: %s [--compress [--gzip-level=N]] [--handoff-after=US] [--poll-before-sleep=US] ROOT "
                 "ADDRESS\n",
                 argc > 0 ? argv[0] : "file_server");
    return 2;
  }
  // Before any thread exists, so that only the waiting thread below takes them.
  const sigset_t stopSignals = bench::BlockStopSignals();

  velport::http::HandlerPtr handler = velport::http::FileServer(argv[first]);
  if (compress) handler = velport::http::Compress(handler, options);
  auto [ctx, err] = velport::Serve(argv[first + 1], handler, serverOptions);
  if (err) {
    std::fprintf(stderr, "file_server: %s\n", velport::ErrorText(err).c_str());
    return 1;
  }
  std::fprintf(stderr, "file_server: serving %s on %s%s\n", argv[first], ctx->Addr().c_str(),
               compress ? ", compressed" : "");
  bench::StopOnSignal(stopSignals,
                      [server = ctx->Server] { (void)server->Shutdown(velport::Context::Background()); });
  const velport::Error result = ctx->Wait();
  const bool clean = !result || result.Is(velport::http::ErrServerClosed);
  bench::EndNow(clean ? 0 : 1);
}
