// Un-rotation and dequantisation of stored weights: the blocked Hadamard
// transform of a square block and the 4-bit group codebook lookup, each next
// to the straightforward loop it replaces.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "ops/codebook.h"
#include "ops/cpu.h"
#include "ops/hadamard.h"
#include "ops/parallel.h"
#include "bench_util.h"

namespace vemo {
namespace {

using bench::random_floats;

// One pool item per column: gather, scalar butterflies, scale, signs.
void naive_blocked(std::vector<float>& x, std::uint64_t rows, std::uint64_t cols,
                   std::uint64_t seed) {
  // Each row gets a sign of +1 or -1 from the low bit of a mixed counter advanced from seed, so
  // the same seed always gives the same sign pattern.
  std::vector<float> sign(rows);
  std::uint64_t s = seed;
  for (auto& v : sign) {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = ((z ^ (z >> 31)) & 1u) ? -1.0f : 1.0f;
  }
  // Columns are read from this copy and their results collected in done, then written back in one
  // serial pass, so no pool item writes memory another item is still reading.
  std::vector<float> scratch(x);
  std::vector<std::vector<float>> done(cols);
  parallel::for_each_range(cols, 1, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t c = b; c < e; ++c) {
      std::vector<float> v(rows);
      for (std::uint64_t i = 0; i < rows; ++i) v[i] = scratch[i * cols + c];
      // In-place butterflies with stride h doubling from 1, which is 11 stages for rows = 2048;
      // the indexing assumes rows is a power of two, so i + h stays below rows.
      for (std::uint64_t h = 1; h < rows; h *= 2)
        for (std::uint64_t st = 0; st < rows; st += 2 * h)
          for (std::uint64_t i = st; i < st + h; ++i) {
            const float a = v[i], bb = v[i + h];
            v[i] = a + bb;
            v[i + h] = a - bb;
          }
      // Scaling by 1/sqrt(rows), about 0.0221 for 2048, makes the transform orthonormal, so
      // applying it again and again keeps each column's length.
      const float k = 1.0f / std::sqrt(static_cast<float>(rows));
      for (std::uint64_t i = 0; i < rows; ++i) v[i] = sign[i] * (v[i] * k);
      done[c] = std::move(v);
    }
  });
  // Serial scatter back into the row-major layout, with element (i, c) at i * cols + c.
  for (std::uint64_t c = 0; c < cols; ++c)
    for (std::uint64_t i = 0; i < rows; ++i) scratch[i * cols + c] = done[c][i];
  x = std::move(scratch);
}

// Mode 0: the operator; 1: the operator on its scalar path; 2: the naive loop.
// threads 0: the whole pool; 1: a one-thread arena (steadier on a busy machine).
void BM_HadamardBlockedRows(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const bool one_thread = state.range(2) == 1;
  // Generated once outside the timed loop, so each iteration transforms the previous iteration's
  // output in place; the unit scaling and sign flips keep the values bounded.
  auto x = random_floats(n * n, 1);
  // Set before timing and cleared after, so later benchmarks in the process do not inherit the
  // scalar path.
  cpu::force_scalar(mode == 1);
  auto run = [&] {
    for (auto _ : state) {
      if (mode == 2) {
        naive_blocked(x, n, n, 7);
      } else {
        auto st = ops::hadamard_blocked_rows(x, n, n, 7, true);
        benchmark::DoNotOptimize(st);
      }
      benchmark::DoNotOptimize(x.data());
    }
  };
  if (one_thread) {
    tbb::task_arena arena(1);
    arena.execute(run);
  } else {
    run();
  }
  cpu::force_scalar(false);
  // Each iteration counts n * n values, which is 4,194,304 for n = 2048.
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n * n),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HadamardBlockedRows)
    ->ArgNames({"n", "mode", "threads"})
    ->ArgsProduct({{2048}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Mode 0: the operator; 1: its scalar path; 2: the plain checked loop.
void BM_DequantLookupGroup4Bit(benchmark::State& state) {
  const std::uint64_t cols = 4096, group_rows = 64;
  // (16 << 20) / (4096 * 64) gives 64 groups, so total is 64 * 64 * 4096 = 16,777,216 indices, and
  // the codebook table holds 64 * 16 = 1024 floats.
  const std::uint64_t n_groups = (std::uint64_t{16} << 20) / (cols * group_rows);
  const std::uint64_t total = n_groups * group_rows * cols;
  const int mode = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::vector<std::uint8_t> idx(total);
  // Masking with 15 keeps every index in 0..15, the 4-bit range, so the check in mode 2 never
  // fires.
  for (auto& v : idx) v = static_cast<std::uint8_t>(rng() & 15u);
  const auto cb = random_floats(n_groups * 16, 4);
  cpu::force_scalar(mode == 1);
  for (auto _ : state) {
    if (mode == 2) {
      // Allocated inside the timed loop, so this mode also pays for a fresh output, as the
      // operator does.
      std::vector<float> out(total, 0.0f);
      for (std::uint64_t g = 0; g < n_groups; ++g)
        for (std::uint64_t j = g * group_rows * cols; j < (g + 1) * group_rows * cols; ++j) {
          if (idx[j] >= 16) state.SkipWithError("bad index");
          out[j] = cb[g * 16 + idx[j]];
        }
      benchmark::DoNotOptimize(out.data());
    } else {
      auto out =
          ops::dequant_lookup_group(idx, cb, n_groups, group_rows, cols, 16, n_groups * group_rows);
      benchmark::DoNotOptimize(out->data());
    }
  }
  cpu::force_scalar(false);
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(total),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DequantLookupGroup4Bit)
    ->ArgNames({"mode"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lookup kernel alone, into an output that is already mapped: the part of
// the operator that is not first-touch page faults of its fresh result.
void BM_DequantLookupKernelWarm4Bit(benchmark::State& state) {
  const std::uint64_t total = std::uint64_t{16} << 20;
  std::mt19937 rng(3);
  std::vector<std::uint8_t> idx(total);
  for (auto& v : idx) v = static_cast<std::uint8_t>(rng() & 15u);
  const auto cb = random_floats(16, 4);
  // Zero-filled before timing, so every page of the output is already mapped and the loop times
  // only the lookup.
  std::vector<float> out(total, 0.0f);
  // Checked after setup, and the kernel below is called directly, so it runs only where the
  // processor reports AVX2 and FMA.
  if (!cpu::has_avx2_fma()) {
    state.SkipWithError("no AVX2/FMA");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t done =
        ops::detail::lookup_avx2(idx.data(), total, cb.data(), 16, out.data());
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(total),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DequantLookupKernelWarm4Bit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vemo
