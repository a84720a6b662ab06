// The SwiGLU and GeGLU gates over a decoded token's and a prompt's rows of
// 8192 values, on each processor path, on the whole pool and on a one-thread
// arena, beside the read-bandwidth probe; and expf over arrays (exp_into) on
// each path, beside the 128-row linear rate.
#include <benchmark/benchmark.h>
#include <math.h>

#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "ops/cpu.h"
#include "ops/exp.h"
#include "ops/norm.h"

namespace vemo {
namespace {

constexpr std::uint64_t kWidth = 8192;

using bench::ForcedPath;
using bench::Path;
using bench::random_floats;

enum class Gate { Swiglu, Geglu };

// range(0): rows of kWidth values; range(1): 0 for the whole pool, 1 for one thread.
template <Gate kGate, Path kPath>
void BM_Gate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0)) * kWidth;
  const auto gate = random_floats(n, 1, -8.0f, 8.0f);
  const auto up = random_floats(n, 2, -2.0f, 2.0f);
  std::vector<float> out(n);
  const ForcedPath path(kPath);
  auto run = [&] {
    for (auto _ : state) {
      auto r = kGate == Gate::Swiglu ? ops::swiglu_into(gate, up, out)
                                     : ops::geglu_into(gate, up, out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
    }
  };
  bench::run_on(state, run);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // Two arrays read and one written per pass, beside the machine's read rate.
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n * 3 * sizeof(float)) * 1e-9,
      benchmark::Counter::kIsRate);
  state.counters["probe_GB/s"] = bench::read_bandwidth_gbs();
}

void GateRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
  b->Args({1, 0})->Args({512, 0})->Args({512, 1});
}
BENCHMARK_TEMPLATE(BM_Gate, Gate::Swiglu, Path::Best)->Apply(GateRows)->Name("swiglu");
BENCHMARK_TEMPLATE(BM_Gate, Gate::Swiglu, Path::Avx2)->Apply(GateRows)->Name("swiglu_avx2");
BENCHMARK_TEMPLATE(BM_Gate, Gate::Swiglu, Path::Scalar)->Apply(GateRows)->Name("swiglu_scalar");
BENCHMARK_TEMPLATE(BM_Gate, Gate::Geglu, Path::Best)->Apply(GateRows)->Name("geglu");

// Softmax-like inputs (at most 0) of range(0) values.
template <Path kPath>
void BM_ExpInto(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = random_floats(n, 3, -30.0f, 0.0f);
  std::vector<float> out(n);
  const ForcedPath path(kPath);
  for (auto _ : state) {
    ops::exp_into(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // Arithmetic-bound on one thread: the linear rate of the same run beside it.
  state.counters["linear128_GFLOP/s"] = bench::linear_gflops_128();
}
BENCHMARK_TEMPLATE(BM_ExpInto, Path::Best)->Arg(4096)->Name("exp_into");
BENCHMARK_TEMPLATE(BM_ExpInto, Path::Avx2)->Arg(4096)->Name("exp_into_avx2");
BENCHMARK_TEMPLATE(BM_ExpInto, Path::Scalar)->Arg(4096)->Name("exp_into_scalar");

}  // namespace
}  // namespace vemo
