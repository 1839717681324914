// ParseProxyHeader on whole headers, and on a 64 KiB v2 header fed a byte
// at a time the way a trickling client makes a connection stage call it:
// one call per read, each with everything read so far.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "velport/http/internal/wire/proxy_header.h"

namespace {

using velport::http::internal::ParseProxyHeader;

std::string V2(const std::string& block) {
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11" + static_cast<char>(block.size() >> 8) +
         static_cast<char>(block.size() & 0xff) + block;
}

void BM_ProxyV1(benchmark::State& state) {
  const std::string h = "PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(ParseProxyHeader(h));
}
BENCHMARK(BM_ProxyV1);

void BM_ProxyV2(benchmark::State& state) {
  const std::string h = V2(std::string(12, '\1') + std::string("\x01\0\x02h2", 5));
  for (auto _ : state) benchmark::DoNotOptimize(ParseProxyHeader(h));
}
BENCHMARK(BM_ProxyV2);

// The largest header, of empty NOOP TLVs (the most a walk can meet), every
// prefix in turn: one iteration is one whole trickled header.
void BM_ProxyV2Trickled(benchmark::State& state) {
  std::string block(12, '\1');
  while (block.size() + 3 <= 65535) block += std::string("\x04\0\0", 3);
  const std::string h = V2(block);
  for (auto _ : state)
    for (size_t k = 1; k <= h.size(); ++k) benchmark::DoNotOptimize(ParseProxyHeader(std::string_view(h).substr(0, k)));
}
BENCHMARK(BM_ProxyV2Trickled)->Unit(benchmark::kMillisecond);

}  // namespace
