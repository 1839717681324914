// A static file server on the library for bench/files.sh: serves the tree
// below ROOT with FileServer on ADDRESS until SIGTERM or SIGINT, then shuts
// down gracefully.
//
//   file_server ROOT ADDRESS
#include <cstdio>

#include "signal_stop.h"
#include "velport/http/file_server.h"
#include "velport/velport.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT ADDRESS\n", argc > 0 ? argv[0] : "file_server");
    return 2;
  }
  // Before any thread exists, so that only the waiting thread below takes them.
  const sigset_t stopSignals = bench::BlockStopSignals();

  auto [ctx, err] = velport::Serve(argv[2], velport::http::FileServer(argv[1]));
  if (err) {
    std::fprintf(stderr, "file_server: %s\n", velport::ErrorText(err).c_str());
    return 1;
  }
  std::fprintf(stderr, "file_server: serving %s on %s\n", argv[1], ctx->Addr().c_str());
  bench::StopOnSignal(stopSignals,
                      [server = ctx->Server] { (void)server->Shutdown(velport::Context::Background()); });
  const velport::Error result = ctx->Wait();
  const bool clean = !result || result.Is(velport::http::ErrServerClosed);
  bench::EndNow(clean ? 0 : 1);
}
