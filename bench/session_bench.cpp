// Session build time and memory for bundles of about 1 GB: an f32 bundle (the
// resident-memory check: a loaded model should hold each weight about once) and
// a mixed bundle of half-precision tensors and 4-bit codebooks, half of them
// stored rotated (the split between dequantisation and un-rotation). Each build
// runs in a child process so that resident and peak sizes are its own; the
// bundle is written by another child and is in the page cache (warm figures).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

// Head dimension is 2048 / 16 = 128, so the k and v projections have 4 * 128 = 512 rows; each
// layer holds about 35.7 million matrix weights, and seven layers plus the 8192 x 2048 embedding
// give about 266 million, roughly 1.07 GB in f32.
constexpr std::uint64_t kHidden = 2048, kInter = 4096, kLayers = 7, kVocab = 8192;
constexpr std::uint64_t kHeads = 16, kKvHeads = 4, kHeadDim = kHidden / kHeads;

enum class Storage { F32, Mixed };

// Shift-and-xor update of the state in place; a zero state would stay zero, so it is seeded
// nonzero below.
std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void write_bundle(const std::filesystem::path& dir, Storage storage) {
  testing::BundleWriter w;
  // No output matrix is written; tie_word_embeddings is set in the config.
  w.model({.hidden_size = kHidden, .num_layers = kLayers, .num_attention_heads = kHeads,
           .num_kv_heads = kKvHeads, .intermediate_size = kInter, .vocab_size = kVocab,
           .context_length = 4096, .extra = {{"tie_word_embeddings", true}}});
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t matrices = 0;
  auto fill = [&](std::vector<float>& v) {
    // next(s) % 2001 lies in 0..2000, so each value falls in -1.0..1.0 in steps of 0.001, and 1500
    // maps to 0.5.
    for (float& x : v) x = static_cast<float>(static_cast<std::int64_t>(next(s) % 2001) - 1000) / 1000.0f;
  };
  auto vec = [&](const std::string& name, std::uint64_t n) {
    std::vector<float> v(n);
    fill(v);
    if (storage == Storage::F32) {
      w.add_f32(name, {n}, v);
    } else {
      w.add_f16(name, {n}, v);
    }
  };
  auto mat = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    if (storage == Storage::F32) {
      std::vector<float> v(rows * cols);
      fill(v);
      w.add_f32(name, {rows, cols}, v);
      return;
    }
    constexpr std::uint64_t kGroup = 64;
    testing::CodebookTensor cb{.k = rows, .n = cols, .bits = 4, .group_size = kGroup,
                               .share = testing::CodebookShare::Group,
                               .indices = std::vector<std::uint8_t>(rows * cols),
                               .codebooks = std::vector<float>(rows / kGroup * 16),
                               .hadamard = nlohmann::json::object()};
    for (auto& i : cb.indices) i = static_cast<std::uint8_t>(next(s) & 15);
    fill(cb.codebooks);
    // Only the mixed path reaches the counter, and the test sees the count before the increment,
    // so the 2nd, 4th and 6th matrices are stored rotated with seeds 2, 4 and 6; of the 49 layer
    // matrices, 24 are rotated.
    if (matrices++ % 2 == 1) {
      cb.hadamard = {{"applied", true}, {"seed", static_cast<std::int64_t>(matrices)}};
    }
    w.add_codebook(name, cb);
  };
  if (storage == Storage::F32) {
    mat("token_embd.weight", kVocab, kHidden);
  } else {
    // In the mixed bundle the embedding goes through vec, as a flat half-precision tensor of 8192
    // * 2048 values rather than a codebook.
    vec("token_embd.weight", kVocab * kHidden);
  }
  vec("output_norm.weight", kHidden);
  for (std::uint64_t i = 0; i < kLayers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    vec(p + "attn_norm.weight", kHidden);
    vec(p + "ffn_norm.weight", kHidden);
    mat(p + "attn_q.weight", kHidden, kHidden);
    mat(p + "attn_k.weight", kKvHeads * kHeadDim, kHidden);
    mat(p + "attn_v.weight", kKvHeads * kHeadDim, kHidden);
    mat(p + "attn_output.weight", kHidden, kHidden);
    mat(p + "ffn_gate.weight", kInter, kHidden);
    mat(p + "ffn_up.weight", kInter, kHidden);
    mat(p + "ffn_down.weight", kHidden, kInter);
  }
  w.write_to(dir);
}

struct Fixture {
  testing::TempDir dir;
  double file_mb = 0;
};

// Written in a child process so that the writer's memory stays out of ours.
Fixture& fixture(Storage storage) {
  // Destroyed at exit, which removes the bundle folders (children leave by _Exit).
  static std::unique_ptr<Fixture> fixtures[2];
  std::unique_ptr<Fixture>& f = fixtures[storage == Storage::F32 ? 0 : 1];
  // Each storage kind is written once per process, and later benchmarks and repetitions reuse it.
  if (f != nullptr) return *f;
  f = std::make_unique<Fixture>();
  const pid_t pid = ::fork();
  if (pid == 0) {
    write_bundle(f->dir.path(), storage);
    // _Exit skips destructors, so the child does not remove the folder that the parent's Fixture
    // owns.
    std::_Exit(0);
  }
  int status = 0;
  // A failed fork, a failed wait, an abnormal exit or a nonzero status aborts the whole run
  // instead of benchmarking a missing bundle.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
  f->file_mb = std::filesystem::file_size(f->dir.path() / "weight.bin") / 1e6;
  return *f;
}

// Sent as raw bytes through a pipe from child to parent, so it must stay a plain struct of
// numbers; ok stays 0 unless the build produced a profiled session.
struct Report {
  int ok = 0;
  double total_ms = 0, bundle_ms = 0, dequant_ms = 0, unrotate_ms = 0, materialize_ms = 0;
  double rss_mb = 0, peak_mb = 0, weights_mb = 0;
};

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The second field of statm is the resident size in pages, which is scaled here by the page
  // size.
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// f32 size of every distinct array of the weight tree.
double weights_mb(const ModelWeights& w) {
  // Arrays are counted by address, so one array reached twice, as a shared embedding and output
  // head can be, is counted once; null arrays are skipped.
  std::set<const void*> seen;
  double bytes = 0;
  auto arr = [&](const SharedArray& a) {
    if (a && seen.insert(a.get()).second) bytes += a->size() * 4.0;
  };
  auto vec = [&](const std::vector<float>& v) { bytes += v.size() * 4.0; };
  arr(w.embedding.data);
  arr(w.lm_head.data);
  vec(w.final_norm);
  for (const auto& layer : w.layers) {
    vec(layer.attn_norm);
    vec(layer.ffn_norm);
    // Only attention layers and dense feed-forward blocks contribute matrices, and other layer
    // variants add just their norms.
    if (const auto* a = std::get_if<LayerOp::Attention>(&layer.op)) {
      arr(a->q_proj.data);
      if (a->k_proj) arr(a->k_proj->data);
      if (a->v_proj) arr(a->v_proj->data);
      arr(a->o_proj.data);
    }
    if (const auto* d = std::get_if<FfnWeights::Dense>(&layer.ffn)) {
      arr(d->gate.data);
      arr(d->up.data);
      arr(d->down.data);
    }
  }
  return bytes / 1e6;
}

Report build_in_child(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Report r;
    const profile::Stopwatch clock;
    SessionBuilder b;
    b.model_id = "lfm/lfm2-1.2b";
    b.path = dir;
    b.profiling = true;
    b.compute = compute::ComputeMode::Cpu;
    auto s = std::move(b).build();
    r.total_ms = clock.elapsed_ms();
    if (s && s->profile) {
      r.ok = 1;
      r.bundle_ms = s->profile->load.bundle_ms;
      r.dequant_ms = s->profile->load.dequant_ms;
      r.unrotate_ms = s->profile->load.unrotate_ms;
      r.materialize_ms = s->profile->load.materialize_ms;
      // Measured while the session is still alive, so its weights are resident.
      r.rss_mb = rss_mb();
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      r.peak_mb = ru.ru_maxrss * 1024.0 / 1e6;  // kilobytes on Linux
      r.weights_mb = weights_mb(s->weights);
    }
    // A short write exits with status 1, and the parent then reads too few bytes and reports ok =
    // 0.
    if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Report r;
  if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = 0;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

// Resident size of a child that only loads the bundle: the decoded tensor table
// plus the pages of weight.bin that decoding read.
double bundle_only_rss_mb(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto b = bundle::load_bundle(dir);
    const double mb = b ? rss_mb() : -1.0;
    if (::write(fds[1], &mb, sizeof mb) != static_cast<ssize_t>(sizeof mb)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  double mb = -1.0;
  if (::read(fds[0], &mb, sizeof mb) != static_cast<ssize_t>(sizeof mb)) mb = -1.0;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return mb;
}

void run(benchmark::State& state, Storage storage) {
  Fixture& f = fixture(storage);
  Report sum;
  for (auto _ : state) {
    const Report r = build_in_child(f.dir.path());
    // A failed build ends the benchmark at once, so none of the counters below are set.
    if (!r.ok) {
      state.SkipWithError("session build failed");
      return;
    }
    // Timing uses the child's own build clock, so the costs of fork, pipe and wait are left out.
    state.SetIterationTime(r.total_ms / 1000.0);
    sum.bundle_ms += r.bundle_ms;
    sum.dequant_ms += r.dequant_ms;
    sum.unrotate_ms += r.unrotate_ms;
    sum.materialize_ms += r.materialize_ms;
    // Resident size and weight total keep the last build's values, while peak keeps the largest of
    // the three builds.
    sum.rss_mb = r.rss_mb;
    sum.peak_mb = std::max(sum.peak_mb, r.peak_mb);
    sum.weights_mb = r.weights_mb;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_MB"] = f.file_mb;
  state.counters["bundle_ms"] = sum.bundle_ms / n;
  state.counters["dequant_ms"] = sum.dequant_ms / n;
  state.counters["unrotate_ms"] = sum.unrotate_ms / n;
  state.counters["materialize_ms"] = sum.materialize_ms / n;
  state.counters["weights_f32_MB"] = sum.weights_mb;
  state.counters["rss_after_MB"] = sum.rss_mb;
  state.counters["peak_rss_MB"] = sum.peak_mb;
  // Resident size per f32 megabyte of weights, which is about 1 when each weight is held once.
  state.counters["rss_per_weight"] = sum.rss_mb / sum.weights_mb;
  // Measured once after the timed builds, in one more child, so it adds nothing to the iteration
  // times.
  state.counters["rss_bundle_only_MB"] = bundle_only_rss_mb(f.dir.path());
}

void BM_session_build_f32(benchmark::State& state) { run(state, Storage::F32); }
void BM_session_build_mixed(benchmark::State& state) { run(state, Storage::Mixed); }

BENCHMARK(BM_session_build_f32)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_session_build_mixed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace vemo
