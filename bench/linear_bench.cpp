// Processor linear layer against the machine's memory-read ceiling and against
// the straightforward one-element-per-item loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "ops/cpu.h"
#include "ops/linear.h"
#include "ops/parallel.h"

namespace vemo {
namespace {

using bench::random_floats;

// All pool threads summing a 1 GiB array: the read bandwidth a one-row product can hope for.
void BM_MemoryReadBandwidth(benchmark::State& state) {
  const std::size_t n = (std::size_t{1} << 30) / sizeof(float);
  std::vector<float> data(n, 1.0f);
  std::vector<float> partial(n / bench::kReadChunk);
  for (auto _ : state) {
    bench::read_pass(data, partial);
    benchmark::DoNotOptimize(partial.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_MemoryReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();

// The straightforward loop: one pool item per output element, scalar dot product.
std::vector<float> naive_linear(const std::vector<float>& x, const std::vector<float>& w,
                                std::uint64_t out_f, std::uint64_t in_f) {
  const std::uint64_t rows = x.size() / in_f;
  std::vector<float> out(rows * out_f);
  parallel::for_each_range(rows * out_f, 1, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) {
      const std::uint64_t r = i / out_f, o = i % out_f;
      out[i] = ops::dot_scalar({w.data() + o * in_f, in_f}, {x.data() + r * in_f, in_f});
    }
  });
  return out;
}

enum class Variant { Default, Avx2Only, Naive };

template <Variant kVariant>
void BM_Linear(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const auto out_f = static_cast<std::uint64_t>(state.range(1));
  const auto in_f = static_cast<std::uint64_t>(state.range(2));
  if (kVariant == Variant::Avx2Only && !cpu::has_avx512f()) {
    state.SkipWithError("no AVX-512 path on this processor: the default path is the AVX2 one");
    return;
  }
  const auto x = random_floats(rows * in_f, 1);
  const auto w = random_floats(out_f * in_f, 2);
  cpu::force_avx2(kVariant == Variant::Avx2Only);
  for (auto _ : state) {
    if constexpr (kVariant == Variant::Naive) {
      auto y = naive_linear(x, w, out_f, in_f);
      benchmark::DoNotOptimize(y.data());
    } else {
      auto y = ops::linear_cpu(x, w, out_f, in_f);
      benchmark::DoNotOptimize(y->data());
    }
  }
  cpu::force_avx2(false);
  const double iters = static_cast<double>(state.iterations());
  if (rows == 1) {
    state.SetBytesProcessed(static_cast<std::int64_t>(iters * static_cast<double>(w.size() * 4)));
  } else {
    state.counters["GFLOP/s"] = benchmark::Counter(
        iters * 2.0 * static_cast<double>(rows * out_f * in_f) * 1e-9, benchmark::Counter::kIsRate);
  }
}

// 128 rows of 3072x1024 is the reference rate other benchmarks quote. 512 and
// 2048 rows: batched prompts, bound by the processor's arithmetic.
void ManyRowShapes(benchmark::internal::Benchmark* b) {
  b->Args({128, 3072, 1024});
  for (std::int64_t rows : {512, 2048}) {
    b->Args({rows, 1024, 1024})->Args({rows, 3072, 1024})->Args({rows, 1024, 3072});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// One row: memory-bound, the weights read once.
void LinearShapes(benchmark::internal::Benchmark* b) {
  b->Args({1, 3072, 1024})->Args({1, 1024, 3072})->Args({1, 151936, 1024})->Args({1, 1024, 1024});
  ManyRowShapes(b);
}

void NaiveShapes(benchmark::internal::Benchmark* b) {
  b->Args({1, 3072, 1024})->Args({1, 1024, 3072})->Args({1, 151936, 1024})->Args({128, 3072, 1024});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_Linear, Variant::Default)->Apply(LinearShapes)->Name("linear_cpu");
// The AVX2 path on a processor that would take the AVX-512 one (fewer than
// four rows take the same AVX2 kernel on both).
BENCHMARK_TEMPLATE(BM_Linear, Variant::Avx2Only)->Apply(ManyRowShapes)->Name("linear_cpu_avx2");
BENCHMARK_TEMPLATE(BM_Linear, Variant::Naive)->Apply(NaiveShapes)->Name("naive_linear");

}  // namespace
}  // namespace vemo
