// Inputs and reference figures shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/cpu.h"
#include "ops/linear.h"
#include "ops/parallel.h"

namespace vemo::bench {

// Uniform values in [lo, hi), the same for the same seed.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// run() on the whole pool when the benchmark's second argument is 0, on a
// one-thread arena when it is 1.
template <class F>
void run_on(benchmark::State& state, F&& run) {
  if (state.range(1) == 1) {
    tbb::task_arena arena(1);
    arena.execute(run);
  } else {
    run();
  }
}

enum class Path { Best, Avx2, Scalar };

// Forces the path for the life of the object.
class ForcedPath {
 public:
  explicit ForcedPath(Path p) {
    cpu::force_avx2(p == Path::Avx2);
    cpu::force_scalar(p == Path::Scalar);
  }
  ~ForcedPath() {
    cpu::force_avx2(false);
    cpu::force_scalar(false);
  }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;
};

inline float sum_scalar(const float* p, std::uint64_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  for (std::uint64_t i = 0; i < n; i += 8) {
    s0 += p[i]; s1 += p[i + 1]; s2 += p[i + 2]; s3 += p[i + 3];
    s4 += p[i + 4]; s5 += p[i + 5]; s6 += p[i + 6]; s7 += p[i + 7];
  }
  return s0 + s1 + s2 + s3 + s4 + s5 + s6 + s7;
}

// Full-width loads, so that the probe measures memory rather than add throughput.
__attribute__((target("avx2"))) inline float sum_avx2(const float* p, std::uint64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::uint64_t i = 0; i < n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  return l[0] + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
}

// Values each work item of a read pass sums; `partial` holds one sum per chunk.
inline constexpr std::uint64_t kReadChunk = std::uint64_t{1} << 16;

// One pass of all pool threads summing `data`; seconds taken.
inline double read_pass(const std::vector<float>& data, std::vector<float>& partial) {
  constexpr std::uint64_t kChunk = kReadChunk;
  const bool simd = cpu::has_avx2_fma();
  const auto t0 = std::chrono::steady_clock::now();
  parallel::for_each_range(partial.size(), 1, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t c = b; c < e; ++c) {
      const float* p = data.data() + c * kChunk;
      partial[c] = simd ? sum_avx2(p, kChunk) : sum_scalar(p, kChunk);
    }
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The memory-read bandwidth a one-row product can hope for (GB/s): all pool
// threads summing a 1 GiB array, best of six passes. Measured once per process.
inline double read_bandwidth_gbs() {
  static const double gbs = [] {
    constexpr std::size_t kBytes = std::size_t{1} << 30;
    std::vector<float> data(kBytes / sizeof(float), 1.0f);
    std::vector<float> partial(data.size() / kReadChunk);
    double best = 1e30;
    for (int i = 0; i < 6; ++i) best = std::min(best, read_pass(data, partial));
    return static_cast<double>(kBytes) / best * 1e-9;
  }();
  return gbs;
}

// The processor linear layer's rate on 128 rows of a 3072 x 1024 matrix
// (GFLOP/s, best of several runs): the reference for compute-bound figures.
inline double linear_gflops_128() {
  static const double rate = [] {
    constexpr std::uint64_t kRows = 128, kOut = 3072, kIn = 1024;
    const auto x = random_floats(kRows * kIn, 1);
    const auto w = random_floats(kOut * kIn, 2);
    double best = 1e30;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto y = ops::linear_cpu(x, w, kOut, kIn);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      best = std::min(best, took.count());
    }
    return 2.0 * kRows * kOut * kIn / best * 1e-9;
  }();
  return rate;
}

}  // namespace vemo::bench
