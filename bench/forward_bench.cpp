// The forward pass on model-sized bundles with random weights: one decode step
// at several context lengths against the memory-bandwidth ceiling, the batched
// prefill against the 128-row linear rate, and a whole generation. Every
// figure carries the same run's bandwidth probe or linear rate beside it.
//
// Bundles (f32, written once per process into a temporary folder):
//   qwen3: 28 attention layers, hidden 1024, 16/8 heads of 128, intermediate
//          3072, vocabulary 151936, tied head, q/k norms (about 2.4 GB)
//   lfm2:  16 layers (10 short-convolution, 6 attention), hidden 1024
//   delta: 24 layers (18 Gated DeltaNet, 6 attention), hidden 1024
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "ops/linear.h"
#include "session/session.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

struct Shape {
  std::string id;
  std::uint64_t hidden = 1024, layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
  std::uint64_t inter = 3072, vocab = 151936;
  std::vector<std::string> types;  // empty: all full attention
  std::uint64_t delta_heads = 16, delta_dim = 128, kernel = 4;
};

Shape qwen3_shape() {
  Shape s;
  s.id = "qwen/qwen3-0.6b";
  return s;
}

Shape lfm2_shape() {
  Shape s;
  s.id = "lfm/lfm2-350m";
  s.layers = 16;
  s.head_dim = 64;
  s.inter = 4608;
  s.vocab = 65536;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    s.types.push_back(i % 8 == 2 || i % 8 == 5 || i % 8 == 7 ? "full_attention" : "conv");
  }
  return s;
}

Shape delta_shape() {
  Shape s;
  s.id = "qwen/qwen3.5-0.8b";
  s.layers = 24;
  s.heads = 8;
  s.kv_heads = 2;
  s.head_dim = 256;
  s.inter = 3584;
  s.vocab = 65536;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    s.types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  }
  return s;
}

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Writes the bundle of `shape` into `dir`.
void write_bundle(const Shape& sh, const std::filesystem::path& dir) {
  testing::BundleWriter w;
  nlohmann::json extra = {{"head_dim", sh.head_dim}, {"tie_word_embeddings", true}};
  if (!sh.types.empty()) extra["layer_types"] = sh.types;
  w.model({.hidden_size = sh.hidden, .num_layers = sh.layers, .num_attention_heads = sh.heads,
           .num_kv_heads = sh.kv_heads, .intermediate_size = sh.inter, .vocab_size = sh.vocab,
           .context_length = 8192, .extra = extra});
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto values = [&](std::uint64_t n, float scale, float offset) {
    std::vector<float> v(n);
    for (float& x : v) {
      x = offset + scale * (static_cast<float>(next(seed) % 2001) / 1000.0f - 1.0f);
    }
    return v;
  };
  auto mat = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    // Scaled so activations keep their size through the layers.
    w.add_f32(name, {rows, cols}, values(rows * cols, 1.0f / std::sqrt(static_cast<float>(cols)), 0.0f));
  };
  auto vec = [&](const std::string& name, std::uint64_t n) {
    w.add_f32(name, {n}, values(n, 0.1f, 1.0f));
  };
  const std::uint64_t h = sh.hidden, q_dim = sh.heads * sh.head_dim;
  const std::uint64_t kv_dim = sh.kv_heads * sh.head_dim;
  for (std::uint64_t i = 0; i < sh.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const std::string type = sh.types.empty() ? "full_attention" : sh.types[i];
    vec(p + "attn_norm.weight", h);
    vec(p + "ffn_norm.weight", h);
    if (type == "conv") {
      mat(p + "conv_in.weight", 3 * h, h);
      mat(p + "conv_out.weight", h, h);
      w.add_f32(p + "conv_kernel.weight", {h, 3}, values(h * 3, 0.5f, 0.0f));
    } else if (type == "linear_attention") {
      const std::uint64_t vd = sh.delta_heads * sh.delta_dim;
      const std::string l = "model.layers." + std::to_string(i) + ".linear_attn.";
      mat(l + "in_proj_qkvz.weight", 4 * vd, h);
      mat(l + "in_proj_ba.weight", 2 * sh.delta_heads, h);
      w.add_f32(l + "conv1d.weight", {3 * vd, sh.kernel}, values(3 * vd * sh.kernel, 0.5f, 0.0f));
      mat(l + "out_proj.weight", h, vd);
      vec(l + "A_log", sh.delta_heads);
      vec(l + "dt_bias", sh.delta_heads);
    } else {
      mat(p + "attn_q.weight", q_dim, h);
      mat(p + "attn_k.weight", kv_dim, h);
      mat(p + "attn_v.weight", kv_dim, h);
      mat(p + "attn_output.weight", h, q_dim);
      vec(p + "attn_q_norm.weight", sh.head_dim);
      vec(p + "attn_k_norm.weight", sh.head_dim);
    }
    mat(p + "ffn_gate.weight", sh.inter, h);
    mat(p + "ffn_up.weight", sh.inter, h);
    mat(p + "ffn_down.weight", h, sh.inter);
  }
  mat("token_embd.weight", sh.vocab, h);
  vec("output_norm.weight", h);
  w.write_to(dir);
}

// Values of every matrix of the layers (each read once per decode step).
double layer_matrix_values(const ModelWeights& w) {
  double n = 0;
  auto add = [&](const MatWeight& m) { n += static_cast<double>(m.len()); };
  for (const LayerWeights& l : w.layers) {
    if (const auto* a = std::get_if<AttentionOp>(&l.op)) {
      add(a->q_proj);
      if (a->k_proj) add(*a->k_proj);
      if (a->v_proj) add(*a->v_proj);
      add(a->o_proj);
    } else if (const auto* c = std::get_if<ShortConvOp>(&l.op)) {
      add(c->in_proj);
      add(c->out_proj);
    } else if (const auto* g = std::get_if<GatedDeltaNetOp>(&l.op)) {
      add(g->in_proj_qkvz);
      add(g->in_proj_ba);
      add(g->out_proj);
    }
    const auto& d = std::get<DenseFfn>(l.ffn);
    add(d.gate);
    add(d.up);
    add(d.down);
  }
  return n;
}

// A loaded session over the bundle of `shape`, plus the weight bytes one decode
// step reads (every matrix once, the output head included).
struct Model {
  std::optional<testing::TempDir> temp;
  Session session;
  double step_bytes = 0;
  double layer_weights = 0;  // values of the layers' matrices (for FLOP counts)
};

// Bundles go to a temporary folder removed at exit, or, when VEMO_BENCH_BUNDLES
// names a folder, stay there between runs (a bundle is written once).
std::unique_ptr<Model> load(const std::string& name, const Shape& sh) {
  auto m = std::make_unique<Model>();
  std::filesystem::path dir;
  if (const char* keep = std::getenv("VEMO_BENCH_BUNDLES")) {
    dir = std::filesystem::path(keep) / name;
    if (!std::filesystem::exists(dir / "complete")) {
      std::filesystem::create_directories(dir);
      write_bundle(sh, dir);
      std::ofstream(dir / "complete") << "written\n";
    }
  } else {
    m->temp.emplace();
    dir = m->temp->path();
    write_bundle(sh, dir);
  }
  SessionBuilder b = SessionBuilder::create();
  b.model_id = sh.id;
  b.path = dir;
  b.compute = compute::ComputeMode::Cpu;
  b.profiling = true;
  auto s = std::move(b).build();
  if (!s) {
    std::fprintf(stderr, "bundle does not build: %s\n", s.error().fmt().c_str());
    std::abort();
  }
  m->session = std::move(*s);
  m->layer_weights = layer_matrix_values(m->session.weights);
  m->step_bytes = (m->layer_weights + static_cast<double>(m->session.weights.lm_head.len())) *
                  sizeof(float);
  return m;
}

Model& model(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[name];
  if (!slot) {
    slot = load(name, name == "qwen3" ? qwen3_shape() : name == "lfm2" ? lfm2_shape() : delta_shape());
  }
  return *slot;
}

// A decode state as if `context` tokens had run: every producer's caches hold
// `context` rows of small values, the recurrent states are zero.
DecodeState state_at(const Session& s, std::uint64_t context) {
  DecodeState st = s.fresh_decode_state();
  std::uint64_t seed = 12345;
  const std::uint64_t h = s.config.hidden_size;
  for (std::size_t i = 0; i < s.weights.layers.size(); ++i) {
    const auto* op = std::get_if<AttentionOp>(&s.weights.layers[i].op);
    if (op == nullptr || !op->k_proj) continue;
    const std::uint64_t width = op->k_proj->len() / h;
    for (auto* cache : {&st.k_cache[i], &st.v_cache[i]}) {
      cache->resize(context * width);
      for (float& x : *cache) x = static_cast<float>(next(seed) % 2001) / 1000.0f - 1.0f;
    }
    st.set_producer(op->kind, i);
  }
  st.position = context;
  return st;
}

// Decode steps at a given context: tokens/s, and the fraction of the memory
// ceiling (weight bytes per step / probe bandwidth / step time).
void BM_ForwardStep(benchmark::State& state, const std::string& name) {
  Model& m = model(name);
  const auto context = static_cast<std::uint64_t>(state.range(0));
  const double probe = bench::read_bandwidth_gbs();
  const DecodeState base = state_at(m.session, context);
  // One state for every step, with room to append as generate reserves it; each
  // step's appended cache row is cut off again and the recurrent states put
  // back, so that every step runs at the same context without copying caches.
  DecodeState st = base;
  for (auto* caches : {&st.k_cache, &st.v_cache}) {
    for (auto& c : *caches) c.reserve(c.size() + c.size() / 16 + 4096);
  }
  std::uint32_t token = 7;
  double seconds = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < st.k_cache.size(); ++i) {
      st.k_cache[i].resize(base.k_cache[i].size());
      st.v_cache[i].resize(base.v_cache[i].size());
    }
    st.conv_state = base.conv_state;
    st.delta_state = base.delta_state;
    st.kv_producer = base.kv_producer;
    st.position = base.position;
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = m.session.forward_step_with(st, token);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++steps;
    if (!logits) state.SkipWithError(logits.error().fmt().c_str());
    token = (token * 31 + 7) % 1000;
  }
  const double step = seconds / static_cast<double>(steps);
  state.counters["tok/s"] = 1.0 / step;
  state.counters["probe_GB/s"] = probe;
  state.counters["weights_GB"] = m.step_bytes * 1e-9;
  state.counters["of_ceiling"] = m.step_bytes / (probe * 1e9) / step;
}

// Prefill of S prompt tokens: tokens/s and the effective rate (2 x layer
// weights x S plus attention FLOPs per second) against the 128-row linear rate.
void BM_Prefill(benchmark::State& state) {
  Model& m = model("qwen3");
  Session& s = m.session;
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const double linear = bench::linear_gflops_128();
  std::vector<std::uint32_t> ids(rows);
  for (std::uint64_t i = 0; i < rows; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919) % 150000 + 1);
  double seconds = 0, products_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    s.decode_state = s.fresh_decode_state();
    s.timings = RunProfile{};
    const auto t0 = std::chrono::steady_clock::now();
    auto logits = s.batched_prefill(ids);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (!logits) state.SkipWithError(logits.error().fmt().c_str());
    s.decode_state.reset();
    products_ms += s.timings.mixer_matmul_ms + s.timings.ffn_matmul_ms + s.timings.head_matmul_ms;
  }
  const double t = seconds / static_cast<double>(runs);
  const double r = static_cast<double>(rows);
  const Shape sh = qwen3_shape();
  // Causal attention: scores and value sums, 2 x head_dim FLOPs each, over
  // about S^2/2 (query, key) pairs per head; the head's last row only.
  const double attention = 2.0 * 2.0 * static_cast<double>(sh.heads * sh.head_dim) *
                           (r * (r + 1) / 2.0) * static_cast<double>(sh.layers);
  const double flops = 2.0 * m.layer_weights * r + attention +
                       2.0 * static_cast<double>(sh.vocab * sh.hidden);
  state.counters["tok/s"] = r / t;
  state.counters["GFLOP/s"] = flops / t * 1e-9;
  state.counters["linear128_GFLOP/s"] = linear;
  state.counters["of_linear128"] = flops / t * 1e-9 / linear;
  // Share of the time spent in matrix products (the rest: attention, norms,
  // activations, rotary embedding).
  state.counters["products_share"] = products_ms * 1e-3 / seconds;
}

// A whole generation: a 512-token prompt and 128 new tokens.
void BM_Generate(benchmark::State& state) {
  Model& m = model("qwen3");
  Session& s = m.session;
  const double probe = bench::read_bandwidth_gbs();
  const double linear = bench::linear_gflops_128();
  std::vector<std::uint32_t> ids(512);
  for (std::uint64_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i * 104729 % 150000 + 1);
  double prefill = 0, decode = 0;
  std::uint64_t generated = 0;
  for (auto _ : state) {
    auto g = s.generate(ids, GenerateParams{.max_tokens = 128});
    if (!g) state.SkipWithError(g.error().fmt().c_str());
    prefill += s.timings.prefill_ms;
    decode += s.timings.decode_ms;
    generated += g ? g->tokens.size() : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prefill_tok/s"] = 512.0 * n / (prefill * 1e-3);
  state.counters["decode_tok/s"] = static_cast<double>(generated) / (decode * 1e-3);
  state.counters["probe_GB/s"] = probe;
  state.counters["linear128_GFLOP/s"] = linear;
}

void register_all() {
  for (const char* name : {"qwen3", "lfm2", "delta"}) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_ForwardStep/") + name).c_str(),
                                           [name](benchmark::State& st) { BM_ForwardStep(st, name); });
    b->Arg(16)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Prefill", BM_Prefill)
      ->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  benchmark::RegisterBenchmark("BM_Generate", BM_Generate)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

const bool registered = (register_all(), true);

}  // namespace
}  // namespace vemo
