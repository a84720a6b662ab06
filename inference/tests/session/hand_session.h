// Sessions assembled in code, without a bundle: the tests of the layer
// primitives, the feed-forward blocks and the forward step set every weight,
// size and flag themselves, including shapes that materialisation would refuse.
// Values are seeded and small (about +-0.5, norm weights about 1), so softmax
// and the activations stay in their interesting ranges. Also the comparisons
// and the scalar-kernel switch every session test shares.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ops/cpu.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "profile/profile.h"
#include "session/session.h"
#include "support/bundle_writer.h"

namespace vemo::test::hand {

// n values in [-scale, scale) from a SplitMix64 stream; each is a 24-bit
// fraction, so it is exact in single precision.
inline std::vector<float> seeded(std::size_t n, std::uint64_t seed, float scale = 0.5f) {
  std::vector<float> v(n);
  std::uint64_t state = seed * 0x2545F4914F6CDD1Dull + 1;
  for (float& x : v) {
    const std::uint64_t z = testing::splitmix_next(state);
    const float unit = static_cast<float>(z >> 40) / 16777216.0f;  // [0, 1)
    x = (unit * 2.0f - 1.0f) * scale;
  }
  return v;
}

// A norm weight near 1.
inline std::vector<float> norm_weight(std::size_t n, std::uint64_t seed) {
  std::vector<float> v = seeded(n, seed, 0.25f);
  for (float& x : v) x = x + 1.0f;
  return v;
}

inline MatWeight mat(std::vector<float> v, std::optional<std::uint64_t> rotation = std::nullopt) {
  return MatWeight{rotation, std::make_shared<const std::vector<float>>(std::move(v))};
}

// Bit patterns, so that comparisons tell -0 from +0 and see NaNs.
inline std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

// Every field equal, exactly.
inline void expect_same(const RunProfile& got, const RunProfile& want,
                        const std::string& label = "") {
  EXPECT_EQ(got.prefill_ms, want.prefill_ms) << label;
  EXPECT_EQ(got.decode_ms, want.decode_ms) << label;
  EXPECT_EQ(got.mixer_matmul_ms, want.mixer_matmul_ms) << label;
  EXPECT_EQ(got.ffn_matmul_ms, want.ffn_matmul_ms) << label;
  EXPECT_EQ(got.head_matmul_ms, want.head_matmul_ms) << label;
}

// Forces the scalar kernels while it lives (or not, with on = false); the
// processor's own choice after.
class ScalarKernels {
 public:
  explicit ScalarKernels(bool on) { cpu::force_scalar(on); }
  ~ScalarKernels() { cpu::force_scalar(false); }
  ScalarKernels(const ScalarKernels&) = delete;
  ScalarKernels& operator=(const ScalarKernels&) = delete;
};

// The norm of the session's family, computed straight from the operators.
inline std::vector<float> family_norm(const Session& s, std::span<const float> x,
                                      std::span<const float> w) {
  auto r = s.gemma_norm ? ops::rms_norm_gemma(x, w, 1e-6f) : ops::rms_norm(x, w, 1e-6f);
  return r.value();
}

inline std::vector<float> plain_norm(std::span<const float> x, std::span<const float> w) {
  return ops::rms_norm(x, w, 1e-6f).value();
}

// x [rows][in_f] times w [out_f][in_f] with the processor operator Session::wmm uses.
inline std::vector<float> product(std::span<const float> x, const MatWeight& w, std::uint64_t out_f,
                                  std::uint64_t in_f) {
  return ops::linear_cpu(x, *w.data, out_f, in_f).value();
}

struct Geometry {
  std::uint64_t h = 8;  // hidden size
  std::uint64_t heads = 2;
  std::uint64_t n_kv = 1;
  std::uint64_t hd = 8;  // head width
  std::uint64_t vocab = 4;
  std::uint64_t inter = 16;  // dense intermediate width

  std::uint64_t q_dim() const { return heads * hd; }
  std::uint64_t kv_dim() const { return n_kv * hd; }
};

// A session with embedding, final norm and untied head but no layers; the
// processor path, no profiling, neutral family flags.
inline Session bare_session(const Geometry& g = {}) {
  Session s;
  s.config.hidden_size = g.h;
  s.config.num_attention_heads = g.heads;
  s.config.num_kv_heads = g.n_kv;
  s.config.head_dim = g.hd;
  s.config.vocab_size = g.vocab;
  s.config.num_layers = 0;
  s.config.rope_theta = 10000.0f;
  s.weights.embedding = mat(seeded(g.vocab * g.h, 1));
  s.weights.final_norm = norm_weight(g.h, 2);
  s.weights.lm_head = mat(seeded(g.vocab * g.h, 3));
  return s;
}

// gate/up [inter][h], down [h][inter]; with zero_down the block adds nothing.
inline FfnWeights dense_ffn(const Geometry& g, std::uint64_t seed, bool zero_down = false) {
  return FfnWeights::Dense{mat(seeded(g.inter * g.h, seed)), mat(seeded(g.inter * g.h, seed + 1)),
                           zero_down ? mat(std::vector<float>(g.h * g.inter, 0.0f))
                                     : mat(seeded(g.h * g.inter, seed + 2))};
}

// Input and pre-FFN norms; no post norms, no per-layer embedding.
inline LayerWeights layer_shell(const Geometry& g, std::uint64_t seed, LayerOp op, FfnWeights ffn) {
  LayerWeights l{.attn_norm = norm_weight(g.h, seed),
                 .ffn_norm = norm_weight(g.h, seed + 1),
                 .attn_post_norm = std::nullopt,
                 .ffn_post_norm = std::nullopt,
                 .ple = std::nullopt,
                 .op = std::move(op),
                 .ffn = std::move(ffn)};
  return l;
}

// An attention op of the geometry's sizes; a consumer has no key or value projection.
inline AttentionOp attention_op(const Geometry& g, AttnKind kind, std::uint64_t seed,
                                bool producer = true) {
  AttentionOp op;
  op.q_proj = mat(seeded(g.q_dim() * g.h, seed));
  if (producer) {
    op.k_proj = mat(seeded(g.kv_dim() * g.h, seed + 1));
    op.v_proj = mat(seeded(g.kv_dim() * g.h, seed + 2));
  }
  op.o_proj = mat(seeded(g.h * g.q_dim(), seed + 3));
  op.kind = kind;
  return op;
}

inline ShortConvOp short_conv_op(const Geometry& g, std::uint64_t kernel_len, std::uint64_t seed) {
  return ShortConvOp{mat(seeded(3 * g.h * g.h, seed)), mat(seeded(g.h * g.h, seed + 1)),
                     seeded(g.h * kernel_len, seed + 2), kernel_len};
}

// n_k key heads and n_v value heads, all of width dk, kernel K.
inline GatedDeltaNetOp delta_op(const Geometry& g, std::uint64_t n_k, std::uint64_t n_v,
                                std::uint64_t dk, std::uint64_t kernel_len, std::uint64_t seed) {
  const std::uint64_t kd = n_k * dk, vd = n_v * dk;
  GatedDeltaNetOp op;
  op.in_proj_qkvz = mat(seeded(2 * (kd + vd) * g.h, seed));
  op.in_proj_ba = mat(seeded(2 * n_v * g.h, seed + 1));
  op.conv1d = seeded((2 * kd + vd) * kernel_len, seed + 2);
  op.out_proj = mat(seeded(g.h * vd, seed + 3));
  op.a_log = seeded(n_v, seed + 4);
  op.dt_bias = seeded(n_v, seed + 5);
  op.kernel_len = kernel_len;
  op.n_k_heads = n_k;
  op.n_v_heads = n_v;
  op.dk = dk;
  op.dv = dk;
  return op;
}

inline void add_layer(Session& s, LayerWeights layer) {
  s.weights.layers.push_back(std::move(layer));
  s.config.num_layers = s.weights.layers.size();
}

}  // namespace vemo::test::hand
