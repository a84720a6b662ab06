// Attention of 16 query heads over 8 key/value heads, head width 128: one
// decoded token against caches of growing length, and the causal form over a
// prompt. Each runs on the whole pool and on a one-thread arena in the same run,
// so the speed-up reads as a ratio of the two.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ops/attention.h"
#include "ops/cpu.h"
#include "bench_util.h"

namespace vemo {
namespace {

constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kHeadDim = 128;
constexpr float kScale = 0.0883883476f;

using bench::random_floats;

// threads 0: the whole pool; 1: a one-thread arena.
template <class F>
void run_on(benchmark::State& state, F&& run) {
  if (state.range(1) == 1) {
    tbb::task_arena arena(1);
    arena.execute(run);
  } else {
    run();
  }
}

// rows/s counts cache rows seen by the one query row.
template <bool kScalar>
void BM_Attention(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto q = random_floats(kHeads * kHeadDim, 1);
  const auto k = random_floats(rows * kKvHeads * kHeadDim, 2);
  const auto v = random_floats(rows * kKvHeads * kHeadDim, 3);
  cpu::force_scalar(kScalar);
  if (!kScalar && !cpu::has_avx2_fma()) state.SkipWithError("no AVX2 on this processor");
  run_on(state, [&] {
    for (auto _ : state) {
      auto out = ops::attention_with_scale(q, k, v, kHeads, kKvHeads, kHeadDim, kScale);
      benchmark::DoNotOptimize(out->data());
    }
  });
  cpu::force_scalar(false);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate);
}

// rows/s counts query rows (each sees the cache rows up to its own).
void BM_AttentionCausal(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto q = random_floats(rows * kHeads * kHeadDim, 1);
  const auto k = random_floats(rows * kKvHeads * kHeadDim, 2);
  const auto v = random_floats(rows * kKvHeads * kHeadDim, 3);
  if (!cpu::has_avx2_fma()) state.SkipWithError("no AVX2 on this processor");
  run_on(state, [&] {
    for (auto _ : state) {
      auto out = ops::attention_causal_with_scale(q, k, v, kHeads, kKvHeads, kHeadDim, std::nullopt,
                                                  kScale);
      benchmark::DoNotOptimize(out->data());
    }
  });
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate);
}

void CacheRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (std::int64_t rows : {512, 4096, 32768}) b->Args({rows, 0})->Args({rows, 1});
}
BENCHMARK_TEMPLATE(BM_Attention, false)->Apply(CacheRows)->Name("attention_with_scale");
BENCHMARK_TEMPLATE(BM_Attention, true)->Apply(CacheRows)->Name("attention_with_scale_scalar");
BENCHMARK(BM_AttentionCausal)
    ->Name("attention_causal_with_scale")
    ->ArgNames({"rows", "threads"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vemo
