// Model load time: a bundle of about 1 GB (half-precision tensors and 4-bit
// group codebooks, half of them stored rotated) is written once, then loaded
// and every tensor requested. Rates are MB of weight.bin per second; the file
// is in the page cache after being written, so these are warm-cache figures.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "ops/cpu.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

constexpr std::uint64_t kRawCount = 32;  // f16 [4096][2048]: 16 MiB each
constexpr std::uint64_t kRawRows = 4096, kRawCols = 2048;
constexpr std::uint64_t kCodebookCount = 64;  // 4-bit [4096][4096]: 8 MiB packed each
constexpr std::uint64_t kCbRows = 4096, kCbCols = 4096, kCbGroup = 64;

struct Fixture {
  testing::TempDir dir;
  std::vector<std::string> raw_names, plain_names, rotated_names;
  double raw_mb = 0, plain_mb = 0, rotated_mb = 0, total_mb = 0;
};

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void write_bundle(const std::filesystem::path& dir) {
  testing::BundleWriter w;
  w.model({.hidden_size = 4096,
           .num_layers = 32,
           .num_attention_heads = 32,
           .num_kv_heads = 8,
           .intermediate_size = 16384,
           .vocab_size = 32000,
           .context_length = 4096,
           .extra = nlohmann::json::object()});
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::vector<float> values(kRawRows * kRawCols);
  for (std::uint64_t t = 0; t < kRawCount; ++t) {
    for (float& v : values)
      v = static_cast<float>(static_cast<std::int64_t>(next(s) % 2001) - 1000) / 1000.0f;
    w.add_f16("raw." + std::to_string(t), {kRawRows, kRawCols}, values);
  }
  const std::uint64_t groups = kCbRows / kCbGroup;
  testing::CodebookTensor cb{.k = kCbRows,
                             .n = kCbCols,
                             .bits = 4,
                             .group_size = kCbGroup,
                             .share = testing::CodebookShare::Group,
                             .indices = std::vector<std::uint8_t>(kCbRows * kCbCols),
                             .codebooks = std::vector<float>(groups * 16),
                             .hadamard = nlohmann::json::object()};
  for (std::uint64_t t = 0; t < kCodebookCount; ++t) {
    for (auto& i : cb.indices) i = static_cast<std::uint8_t>(next(s) & 15);
    for (float& v : cb.codebooks)
      v = static_cast<float>(static_cast<std::int64_t>(next(s) % 201) - 100) / 100.0f;
    const bool rotated = t % 2 == 1;
    cb.hadamard = rotated
                      ? nlohmann::json{{"applied", true}, {"seed", static_cast<std::int64_t>(t)}}
                      : nlohmann::json::object();
    w.add_codebook((rotated ? "rot." : "cb.") + std::to_string(t), cb);
  }
  w.write_to(dir);
}

// Written in a child process so that the writer's memory does not count in
// this process's peak resident size.
// A function-local static, so the folder is removed when the process exits
// (the writing child ends with _Exit and removes nothing).
Fixture& fixture() {
  static std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    const pid_t pid = ::fork();
    if (pid == 0) {
      write_bundle(fx->dir.path());
      std::_Exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fx.reset();  // abort runs no destructor: remove the folder first
      std::abort();
    }
    auto b = bundle::load_bundle(fx->dir.path());
    if (!b) {
      fx.reset();
      std::abort();
    }
    for (const auto& [name, t] : b->tensors) {
      if (const auto* raw = t.raw()) {
        fx->raw_names.push_back(name);
        fx->raw_mb += raw->data->size() * 2 / 1e6;
      } else {
        const auto* c = t.codebook();
        const double mb = (c->packed_indices.size() + c->codebooks.size() * 2) / 1e6;
        const bool rotated = c->hadamard.is_object() && c->hadamard.contains("applied");
        (rotated ? fx->rotated_names : fx->plain_names).push_back(name);
        (rotated ? fx->rotated_mb : fx->plain_mb) += mb;
      }
    }
    fx->total_mb = b->mmap->bytes().size() / 1e6;
    return fx;
  }();
  return *f;
}

double peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void BM_bundle_load(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto b = bundle::load_bundle(f.dir.path());
    if (!b) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(b);
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(f.total_mb * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["file_MB"] = f.total_mb;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_bundle_load)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Requests of one tensor kind from a loaded bundle.
void request_kind(benchmark::State& state, const std::vector<std::string>& names, double mb) {
  Fixture& f = fixture();
  auto b = bundle::load_bundle(f.dir.path());
  if (!b) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    for (const std::string& name : names) {
      auto w = b->weight_loaded(name);
      if (!w) state.SkipWithError("request failed");
      benchmark::DoNotOptimize(w);
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(mb * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Raw tensors are widened once at load; a request shares the table's array,
// so this measures the lookup alone.
void BM_request_raw_f16(benchmark::State& state) {
  request_kind(state, fixture().raw_names, fixture().raw_mb);
}
void BM_request_codebook4(benchmark::State& state) {
  request_kind(state, fixture().plain_names, fixture().plain_mb);
}
void BM_request_codebook4_rotated(benchmark::State& state) {
  request_kind(state, fixture().rotated_names, fixture().rotated_mb);
}
BENCHMARK(BM_request_raw_f16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_request_codebook4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_request_codebook4_rotated)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Un-rotation of 8 rotated tensors on one thread (arg 1) or on the whole pool
// (arg 0): the columns of each tile are spread over the pool.
void BM_request_rotated_threads(benchmark::State& state) {
  Fixture& f = fixture();
  auto b = bundle::load_bundle(f.dir.path());
  if (!b) {
    state.SkipWithError("load failed");
    return;
  }
  const std::vector<std::string> names(
      f.rotated_names.begin(),
      f.rotated_names.begin() + std::min<std::size_t>(8, f.rotated_names.size()));
  const int threads = state.range(0) == 1 ? 1 : tbb::task_arena::automatic;
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      for (const std::string& name : names) {
        auto w = b->weight_loaded(name);
        if (!w) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(w);
      }
    });
  }
  state.SetLabel(state.range(0) == 1 ? "1 thread" : "pool");
  state.counters["MB_per_s"] =
      benchmark::Counter(f.rotated_mb * names.size() / f.rotated_names.size() * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_request_rotated_threads)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a model load costs end to end: load, then every tensor requested once.
void BM_load_and_request_all(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto b = bundle::load_bundle(f.dir.path());
    if (!b) state.SkipWithError("load failed");
    for (const auto* names : {&f.raw_names, &f.plain_names, &f.rotated_names}) {
      for (const std::string& name : *names) {
        auto w = b->weight_loaded(name);
        if (!w) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(w);
      }
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(f.total_mb * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_load_and_request_all)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Half-precision widening alone, vector path against the scalar path.
void BM_widen_f16(benchmark::State& state) {
  const bool scalar = state.range(0) != 0;
  std::vector<std::uint8_t> bytes(64u << 20);
  std::uint64_t s = 1;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(next(s));
  cpu::force_scalar(scalar);
  for (auto _ : state) {
    auto out = bundle::f16_bytes_to_f32(bytes);
    benchmark::DoNotOptimize(out);
  }
  cpu::force_scalar(false);
  state.SetLabel(scalar ? "scalar"
                        : (bundle::detail::f16c_available() ? "f16c" : "scalar (no f16c)"));
  state.counters["MB_per_s"] =
      benchmark::Counter(bytes.size() / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_widen_f16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vemo
