// What a parked handler costs: a suspend and resume pair, a fiber's whole
// life on a pooled stack (with the pool's choices: warm stacks, stacks
// whose pages were given back, no pool at all), unwinding a parked one,
// and the memory and kernel mappings of many parked at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "velport/http/internal/loop/fiber.h"
#include "velport/http/internal/loop/fiber_stack.h"

namespace {

using velport::http::internal::Fiber;
using velport::http::internal::FiberStackPool;

// Touches `kib` KiB of the fiber's stack, as a handler's frames would.
void Touch(std::size_t kib) {
  if (kib == 0) return;
  char* frame = static_cast<char*>(__builtin_alloca(kib * 1024));
  std::memset(frame, 1, kib * 1024);
  benchmark::DoNotOptimize(frame);
}

void BM_SuspendResume(benchmark::State& state) {
  FiberStackPool pool;
  Fiber fiber(pool, [](Fiber& self) {
    for (;;) self.Suspend();
  });
  for (auto _ : state) benchmark::DoNotOptimize(fiber.Resume());
}
BENCHMARK(BM_SuspendResume);

// Create, run to the end, destroy. Arguments: KiB of stack touched, warm
// stacks kept, stacks pooled (0: a fresh mapping each time).
void BM_FiberLifetime(benchmark::State& state) {
  const auto touch = static_cast<std::size_t>(state.range(0));
  FiberStackPool::Options options;
  options.max_warm = static_cast<std::size_t>(state.range(1));
  options.max_pooled = static_cast<std::size_t>(state.range(2));
  FiberStackPool pool(options);
  for (auto _ : state) {
    Fiber fiber(pool, [touch](Fiber&) { Touch(touch); });
    fiber.Resume();
  }
}
BENCHMARK(BM_FiberLifetime)
    ->ArgNames({"touch_kib", "warm", "pooled"})
    ->Args({0, 16, 256})
    ->Args({0, 0, 256})
    ->Args({0, 0, 0})
    ->Args({16, 16, 256})
    ->Args({16, 0, 256})
    ->Args({16, 0, 0})
    ->Args({64, 16, 256})
    ->Args({64, 0, 256});

// Create, park, destroy: the unwind through Fiber::Unwind.
void BM_DestroyParked(benchmark::State& state) {
  FiberStackPool pool;
  for (auto _ : state) {
    Fiber fiber(pool, [](Fiber& self) { self.Suspend(); });
    fiber.Resume();
  }
}
BENCHMARK(BM_DestroyParked);

long ProcStatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

long Mappings() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  long count = 0;
  while (std::getline(in, line)) ++count;
  return count;
}

// Argument: fibers parked at once, each with 4 KiB of its stack touched.
// Reported per fiber: resident memory and kernel mappings added.
void BM_ParkedMemory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    FiberStackPool pool;
    std::vector<std::unique_ptr<Fiber>> fibers;
    fibers.reserve(count);
    const long rss_before = ProcStatusKib("VmRSS:");
    const long maps_before = Mappings();
    for (std::size_t i = 0; i < count; ++i) {
      fibers.push_back(std::make_unique<Fiber>(pool, [](Fiber& self) {
        Touch(4);
        self.Suspend();
      }));
      fibers.back()->Resume();
    }
    const long rss_after = ProcStatusKib("VmRSS:");
    const long maps_after = Mappings();
    state.counters["rss_kib_per_fiber"] = static_cast<double>(rss_after - rss_before) / static_cast<double>(count);
    state.counters["maps_per_fiber"] = static_cast<double>(maps_after - maps_before) / static_cast<double>(count);
    fibers.clear();
    state.counters["pooled_after"] = static_cast<double>(pool.pooled());
  }
}
BENCHMARK(BM_ParkedMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
