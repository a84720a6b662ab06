// One decoded token's attention (16 query heads over 8 key/value heads, head
// width 128) against caches of growing length, on the vector and scalar paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ops/attention.h"
#include "ops/cpu.h"
#include "bench_util.h"

namespace vemo {
namespace {

constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kHeadDim = 128;

using bench::random_floats;

template <bool kScalar>
void BM_Attention(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto q = random_floats(kHeads * kHeadDim, 1);
  const auto k = random_floats(rows * kKvHeads * kHeadDim, 2);
  const auto v = random_floats(rows * kKvHeads * kHeadDim, 3);
  cpu::force_scalar(kScalar);
  if (!kScalar && !cpu::has_avx2_fma()) state.SkipWithError("no AVX2 on this processor");
  for (auto _ : state) {
    auto out = ops::attention_with_scale(q, k, v, kHeads, kKvHeads, kHeadDim, 0.0883883476f);
    benchmark::DoNotOptimize(out->data());
  }
  cpu::force_scalar(false);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate);
}

void CacheRows(benchmark::internal::Benchmark* b) {
  b->Arg(512)->Arg(4096)->Arg(32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_Attention, false)->Apply(CacheRows)->Name("attention_with_scale");
BENCHMARK_TEMPLATE(BM_Attention, true)->Apply(CacheRows)->Name("attention_with_scale_scalar");

}  // namespace
}  // namespace vemo
