// Costs on the paths that run per message or per hand-over: the value
// parsers behind address options, quoting for error texts, a log message
// (to a sink, so the terminal is not measured) and one channel hand-over
// between two threads.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <thread>

#include "velport/base/chan.h"
#include "velport/base/log.h"
#include "velport/base/print.h"
#include "velport/base/values.h"

namespace {

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velport::ParseDuration("1h30m15.5s"));
}
BENCHMARK(BM_ParseDuration);

void BM_ParseInt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velport::ParseInt("-9223372036854775808"));
}
BENCHMARK(BM_ParseInt);

void BM_QuoteAscii(benchmark::State& state) {
  const std::string s = "/run/velport/a-rather-long-socket-path.sock";
  for (auto _ : state) benchmark::DoNotOptimize(velport::Quote(s));
}
BENCHMARK(BM_QuoteAscii);

void BM_QuoteUnicode(benchmark::State& state) {
  const std::string s = "h\u00e9llo \u65e5\u672c\u8a9e \u00a0\xff";
  for (auto _ : state) benchmark::DoNotOptimize(velport::Quote(s));
}
BENCHMARK(BM_QuoteUnicode);

void BM_LogToSink(benchmark::State& state) {
  velport::Logger log;
  size_t bytes = 0;
  log.SetSink([&](std::string_view m) { bytes += m.size(); });
  for (auto _ : state) log.Print("http: Accept error: too many open files; retrying in 5ms");
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LogToSink);

// One value each way per iteration: a full rendezvous in both directions.
void BM_ChanPingPong(benchmark::State& state) {
  velport::Chan<int> ping;
  velport::Chan<int> pong;
  std::thread echo([&] {
    while (std::optional<int> v = ping.Recv()) pong.Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(i++);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

}  // namespace
