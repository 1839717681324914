// Parsing the three address forms: what every Serve and GetListener pays
// before it opens a listener.
#include <benchmark/benchmark.h>

#include <string>

#include "velport/address.h"

namespace {

void parse(benchmark::State& state, const std::string& addr) {
  for (auto _ : state) {
    velport::ParsedAddress p = velport::parseAddress(addr);
    benchmark::DoNotOptimize(p);
  }
}

void BM_ParseTCP(benchmark::State& state) { parse(state, "127.0.0.1:8080"); }
void BM_ParseUnix(benchmark::State& state) { parse(state, "unix?path=/run/web.sock&mode=660&remove_existing=false"); }
void BM_ParseSysd(benchmark::State& state) {
  parse(state, "sysd?name=web&check_pid=false&unset_env=false&idle_timeout=30s");
}

BENCHMARK(BM_ParseTCP);
BENCHMARK(BM_ParseUnix);
BENCHMARK(BM_ParseSysd);

}  // namespace
