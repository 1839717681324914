// The hello server with the observability wrappers, for counting what
// each costs a request (bench/instructions.sh SERVER=observed_server):
// "/" answers "hello\n" on a router, wrapped, innermost first, in the
// metrics (--metrics, with GET /metrics), an access log in the chosen
// format whose lines are formatted and dropped (--access-log=common,
// combined or json), and request IDs (--request-id). Runs until SIGTERM
// or SIGINT.
//
//   observed_server [--metrics] [--access-log=FORMAT] [--request-id] ADDRESS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "signal_stop.h"
#include "velport/http/access_log.h"
#include "velport/http/request_id.h"
#include "velport/metrics/http_metrics.h"
#include "velport/velport.h"

namespace {

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--metrics] [--access-log=common|combined|json] [--request-id] ADDRESS\n", argv0);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "observed_server";
  bool metricsOn = false, requestID = false, accessLog = false;
  velport::http::AccessLogOptions logOptions;
  logOptions.Sink = [](std::string_view) {};
  std::string addr;
  bool haveAddr = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--metrics") {
      metricsOn = true;
    } else if (a == "--request-id") {
      requestID = true;
    } else if (a == "--access-log=common" || a == "--access-log=combined" || a == "--access-log=json") {
      accessLog = true;
      logOptions.Format = a.ends_with("json")       ? velport::http::AccessLogFormat::JSON
                          : a.ends_with("combined") ? velport::http::AccessLogFormat::Combined
                                                    : velport::http::AccessLogFormat::Common;
    } else if (!haveAddr && a[0] != '-') {
      addr = a;
      haveAddr = true;
    } else {
      Usage(argv0);
    }
  }
  if (!haveAddr) Usage(argv0);

  auto mux = std::make_shared<velport::http::ServeMux>();
  mux->HandleFunc("/", [](velport::http::ResponseWriter& w, velport::http::Request&) { (void)w.Write("hello\n"); });
  velport::http::HandlerPtr h = mux;
  auto metrics = std::make_shared<velport::metrics::HTTPMetrics>();
  if (metricsOn) {
    mux->Handle("GET /metrics", metrics->Handler());
    h = metrics->Instrument(h);
  }
  if (accessLog) h = velport::http::AccessLog(h, logOptions);
  if (requestID) h = velport::http::RequestID(h);

  const sigset_t stopSignals = bench::BlockStopSignals();
  auto [ctx, err] = velport::Serve(addr, h);
  if (err) {
    std::fprintf(stderr, "observed_server: %s\n", velport::ErrorText(err).c_str());
    bench::EndNow(1);
  }
  std::fprintf(stderr, "observed_server: serving HTTP on %s\n", ctx->Addr().c_str());
  bench::StopOnSignal(stopSignals, [ctx = ctx] { (void)ctx->Shutdown(velport::Context::Background()); });
  const velport::Error result = ctx->Wait();
  const bool clean = !result || result.Is(velport::http::ErrServerClosed);
  bench::EndNow(clean ? 0 : 1);
}
