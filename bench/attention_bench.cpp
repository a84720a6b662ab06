// Attention of 16 query heads over 8 key/value heads, head width 128: one
// decoded token against caches of growing length, and the causal form over
// prompts of 64 to 2048 rows on each processor path. Each runs on the whole
// pool and on a one-thread arena in the same run, so the speed-up reads as a
// ratio of the two. Rates are also given against the machine's memory-read
// rate (decoding) and against the 128-row linear layer (prompts), both
// measured in the same process. The decoded token is timed twice: against the
// same caches call after call (warm: they stay in the last-level cache), and
// against caches taken in turn from a pool larger than that cache (cold), as
// in a decode step, where each layer's caches come from memory.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ops/attention.h"
#include "ops/cpu.h"
#include "bench_util.h"

namespace vemo {
namespace {

constexpr std::uint64_t kHeads = 16, kKvHeads = 8, kHeadDim = 128;
constexpr float kScale = 0.0883883476f;

using bench::random_floats;

using bench::ForcedPath;
using bench::Path;
using bench::run_on;

// Scores and value sums: two multiplications and two additions per value of a
// head, per query head and visible cache row. `seconds`: the timed loop's wall time.
double gflops(benchmark::State& state, double visible, double seconds) {
  const double flops = visible * 4.0 * static_cast<double>(kHeads * kHeadDim);
  const double rate = static_cast<double>(state.iterations()) * flops / seconds * 1e-9;
  state.counters["GFLOP/s"] = rate;
  return rate;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// rows/s counts cache rows seen by the one query row.
template <Path kPath>
void BM_Attention(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto q = random_floats(kHeads * kHeadDim, 1);
  const auto k = random_floats(rows * kKvHeads * kHeadDim, 2);
  const auto v = random_floats(rows * kKvHeads * kHeadDim, 3);
  const ForcedPath path(kPath);
  if (kPath != Path::Scalar && !cpu::has_avx2_fma()) state.SkipWithError("no AVX2 here");
  double seconds = 0;
  run_on(state, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      auto out = ops::attention_with_scale(q, k, v, kHeads, kKvHeads, kHeadDim, kScale);
      benchmark::DoNotOptimize(out->data());
    }
    seconds = seconds_since(t0);
  });
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate);
  gflops(state, static_cast<double>(rows), seconds);
  // The caches are read once per call: their bytes per second over what all
  // pool threads can read from memory.
  const double bytes = 2.0 * static_cast<double>(k.size() * sizeof(float));
  const double gbs = static_cast<double>(state.iterations()) * bytes / seconds * 1e-9;
  state.counters["GB/s"] = gbs;
  state.counters["of_read_bw"] = gbs / bench::read_bandwidth_gbs();
}

// rows/s counts query rows (each sees the cache rows up to its own).
template <Path kPath>
void BM_AttentionCausal(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto q = random_floats(rows * kHeads * kHeadDim, 1);
  const auto k = random_floats(rows * kKvHeads * kHeadDim, 2);
  const auto v = random_floats(rows * kKvHeads * kHeadDim, 3);
  const ForcedPath path(kPath);
  if (kPath != Path::Scalar && !cpu::has_avx2_fma()) state.SkipWithError("no AVX2 here");
  if (kPath == Path::Best && !cpu::has_avx512f()) state.SkipWithError("no AVX-512 here");
  double seconds = 0;
  run_on(state, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      auto out = ops::attention_causal_with_scale(q, k, v, kHeads, kKvHeads, kHeadDim, std::nullopt,
                                                  kScale);
      benchmark::DoNotOptimize(out->data());
    }
    seconds = seconds_since(t0);
  });
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate);
  const double rate =
      gflops(state, static_cast<double>(rows) * static_cast<double>(rows + 1) / 2.0, seconds);
  // The prompt's other layers run at about the linear layer's rate on many rows.
  if (state.range(1) == 0) state.counters["of_linear128"] = rate / bench::linear_gflops_128();
}

// Key/value caches enough to fill this many bytes, visited in turn, so that
// every call finds its caches in memory rather than in the last-level cache
// (480 MB here), as a decode step does after streaming the weights of the
// layers in between.
constexpr std::uint64_t kColdBytes = std::uint64_t{3} << 29;  // 1.5 GiB

// The pool of caches, filled once per process: copies of one random block.
const std::vector<float>& cold_pool() {
  static const std::vector<float> pool = [] {
    const auto block = random_floats(std::uint64_t{1} << 20, 4);
    std::vector<float> p(kColdBytes / sizeof(float));
    for (std::uint64_t i = 0; i < p.size(); i += block.size())
      std::copy(block.begin(), block.end(), p.begin() + static_cast<std::ptrdiff_t>(i));
    return p;
  }();
  return pool;
}

// One query row against caches that come from memory: each iteration takes the
// next key/value cache pair of the pool. GB/s counts the key and value bytes
// read per second; of_read_bw divides that by the same process's probe.
template <Path kPath>
void BM_AttentionCold(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t cache = rows * kKvHeads * kHeadDim;
  const std::vector<float>& pool = cold_pool();
  const std::uint64_t pairs = pool.size() / (2 * cache);
  if (pairs < 3) state.SkipWithError("cache pool too small");
  const auto q = random_floats(kHeads * kHeadDim, 1);
  const ForcedPath path(kPath);
  if (kPath != Path::Scalar && !cpu::has_avx2_fma()) state.SkipWithError("no AVX2 here");
  double seconds = 0;
  run_on(state, [&] {
    std::uint64_t next = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      const float* k = pool.data() + next * 2 * cache;
      const std::span<const float> ks(k, cache), vs(k + cache, cache);
      auto out = ops::attention_with_scale(q, ks, vs, kHeads, kKvHeads, kHeadDim, kScale);
      benchmark::DoNotOptimize(out->data());
      next = next + 1 == pairs ? 0 : next + 1;
    }
    seconds = seconds_since(t0);
  });
  const double gbs = static_cast<double>(state.iterations()) * 2.0 *
                     static_cast<double>(cache * sizeof(float)) / seconds * 1e-9;
  state.counters["GB/s"] = gbs;
  state.counters["of_read_bw"] = gbs / bench::read_bandwidth_gbs();
}

void CacheRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (std::int64_t rows : {512, 4096, 32768}) b->Args({rows, 0})->Args({rows, 1});
}
BENCHMARK_TEMPLATE(BM_Attention, Path::Best)->Apply(CacheRows)->Name("attention_with_scale");
BENCHMARK_TEMPLATE(BM_Attention, Path::Avx2)->Apply(CacheRows)->Name("attention_with_scale_avx2");
BENCHMARK_TEMPLATE(BM_Attention, Path::Scalar)
    ->Apply(CacheRows)
    ->Name("attention_with_scale_scalar");
BENCHMARK_TEMPLATE(BM_AttentionCold, Path::Best)
    ->Apply(CacheRows)
    ->Name("attention_with_scale_cold");
BENCHMARK_TEMPLATE(BM_AttentionCold, Path::Avx2)
    ->Apply(CacheRows)
    ->Name("attention_with_scale_cold_avx2");

void PromptRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (std::int64_t rows : {64, 512, 2048}) b->Args({rows, 0})->Args({rows, 1});
}
BENCHMARK_TEMPLATE(BM_AttentionCausal, Path::Best)
    ->Apply(PromptRows)
    ->Name("attention_causal_with_scale");
BENCHMARK_TEMPLATE(BM_AttentionCausal, Path::Avx2)
    ->Apply(PromptRows)
    ->Name("attention_causal_with_scale_avx2");
// The scalar path at the two shorter prompts only: 2048 rows take seconds.
BENCHMARK_TEMPLATE(BM_AttentionCausal, Path::Scalar)
    ->ArgNames({"rows", "threads"})
    ->Args({64, 0})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Name("attention_causal_with_scale_scalar");

}  // namespace
}  // namespace vemo
