// The demonstration program: serves "hello\n" on the address given as the
// first argument for one minute, or until serving ends by itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velport/velport.h"

namespace {

// Returning from main would wait for the server's threads; the program is
// meant to end at once, once no request that was read is left unanswered.
[[noreturn]] void End() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  velport::http::DefaultServeMux().HandleFunc(
      "/", [](velport::http::ResponseWriter& w, velport::http::Request&) { (void)w.Write("hello\n"); });

  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argc > 0 ? argv[0] : "simple");
    return 2;
  }
  const std::string addr = argv[1];

  auto [ctx, err] = velport::Serve(addr);
  velport::Logf("Got ctx: {}\n,  err: {}", velport::FormatServerCtx(ctx), velport::ErrorText(err));
  if (err) End();
  velport::StdLogger().Print(ctx->Addr());

  velport::Error result;
  if (ctx->Done.RecvFor(std::chrono::minutes(1), &result) != velport::RecvChan<velport::Error>::RecvStatus::Timeout) {
    velport::StdLogger().Print(velport::ErrorText(result));
    // Serving has ended, but a failure that ended accepting leaves the
    // connections it had: answer the requests they hold before ending.
    // After an idle shutdown there are none, and this returns at once.
    (void)ctx->Server->Shutdown(velport::Context::Background());
    End();
  }
  velport::StdLogger().Print("Awake");
  (void)ctx->Shutdown(velport::Context::Background());
  End();
}
