// Serves an address with velport::Serve and reports on standard error, one
// line per event, for tests of the idle path (the activation environment is
// read once per process, so each case needs a process of its own).
//
//   idle_probe ADDRESS [--shutdown-on-usr1] [--tick-after-idle] [--exit-when-done]
//              [--cert=F --key=F]
//
// Routes, on the default router (so every other path is a 404):
//   /hello   "hello\n"
//   /echo    reads the whole body, then answers it 2000 times over, so the
//            client decides how long the request runs
//   /stream  streams "chunk <i>\n" 20 times, 100 ms apart, each flushed
// Options:
//   --shutdown-on-usr1  call Shutdown on SIGUSR1 instead of waiting on Done
//   --tick-after-idle   tick the tracker for a while once it has gone idle
//   --exit-when-done    after the "done" line, print "refs <n>" at once and
//                       return from main, as a server run by a service
//                       manager does (no SIGTERM wait)
//   --cert, --key       serve TLS from these files (through internal::serve)
//
// Lines: "ctx <context>", "err <error>", "addr <address>"; then, as they
// happen, "request <method> <target>", "handled <target>", "idle" (the
// tracker's channel closed), "ticked" (after --tick-after-idle), and
// "done <error>" (the value from Done) or "shutdown <error>" (Shutdown's
// result). On SIGTERM: "extra <none|value>" (whether Done offers a second
// value), "refs <n>" (holders of the context besides this one, so 0 means
// the serving and watcher tasks have let go), "end", and exit 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "velport/velport.h"

namespace {

using namespace std::chrono_literals;
using velport::RecvChan;
using velport::Error;
using velport::http::Request;
using velport::http::ResponseWriter;

// One fprintf per line: stdio's lock keeps lines from different threads whole.
void line(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

void registerRoutes() {
  auto& mux = velport::http::DefaultServeMux();
  mux.HandleFunc("/hello", [](ResponseWriter& w, Request&) { (void)w.Write("hello\n"); });
  mux.HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    if (err) return;
    for (int i = 0; i < 2000; ++i) (void)w.Write(body);
  });
  mux.HandleFunc("/stream", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 20; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      if (w.Write("chunk " + std::to_string(i) + "\n").err) return;
      w.Flush();
    }
  });
}

// Reports the requests that reach the handler, around the default router.
velport::http::HandlerPtr reportingHandler() {
  return velport::http::MakeHandler([mux = velport::http::DefaultServeMuxHandler()](ResponseWriter& w, Request& r) {
    line("request " + r.Method + " " + r.RequestURI);
    mux->ServeHTTP(w, r);
    line("handled " + r.RequestURI);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    line("usage: idle_probe ADDRESS [options]");
    return 2;
  }
  bool shutdownOnUsr1 = false;
  bool tickAfterIdle = false;
  bool exitWhenDone = false;
  std::string cert, key;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--shutdown-on-usr1") shutdownOnUsr1 = true;
    else if (a == "--tick-after-idle") tickAfterIdle = true;
    else if (a == "--exit-when-done") exitWhenDone = true;
    else if (a.starts_with("--cert=")) cert = a.substr(7);
    else if (a.starts_with("--key=")) key = a.substr(6);
  }

  // Blocked here, so that every thread started from now on leaves them to sigwait.
  sigset_t term, usr1, both;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigemptyset(&both);
  sigaddset(&both, SIGTERM);
  sigaddset(&both, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);

  registerRoutes();
  auto [ctx, err] = cert.empty() ? velport::Serve(argv[1], reportingHandler())
                                 : velport::internal::serve(argv[1], reportingHandler(), cert, key);
  line("ctx " + velport::FormatServerCtx(ctx));
  line("err " + velport::ErrorText(err));
  if (err) return 0;
  line("addr " + ctx->Addr());
  // The listener works on a duplicate of the inherited descriptor 3, which
  // would keep the socket listening after the listener has closed; without
  // it, a closed listener shows as a refused connection.
  if (ctx->AddressType == velport::AddressType::SystemdFD) close(3);

  std::thread idleReporter;
  if (ctx->Idler) {
    // Holds the tracker only, never the context.
    idleReporter = std::thread([idler = ctx->Idler, tickAfterIdle] {
      idler->Wait();
      line("idle");
      if (!tickAfterIdle) return;
      for (int i = 0; i < 50; ++i) {
        idler->Tick();
        std::this_thread::sleep_for(5ms);
      }
      line("ticked");
    });
    if (!exitWhenDone) idleReporter.detach();
  }

  int sig = 0;
  if (shutdownOnUsr1) {
    sigwait(&usr1, &sig);
    line("shutdown " + velport::ErrorText(ctx->Shutdown(velport::Context::Background())));
  } else {
    line("done " + velport::ErrorText(ctx->Wait()));
    if (exitWhenDone) {
      // Wait has let the library's serving threads end: nothing else holds
      // the context, and returning from main, which destroys the library's
      // statics, is safe.
      line("refs " + std::to_string(ctx.use_count() - 1));
      if (idleReporter.joinable()) idleReporter.join();
      return 0;
    }
  }

  sigwait(&term, &sig);
  Error extra;
  const bool more = ctx->Done.RecvFor(200ms, &extra) == RecvChan<Error>::RecvStatus::Value;
  line("extra " + (more ? velport::ErrorText(extra) : std::string("none")));
  // The tasks let go of the context as they end; allow them a moment for it.
  for (int i = 0; i < 200 && ctx.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  line("refs " + std::to_string(ctx.use_count() - 1));
  line("end");
  return 0;
}
