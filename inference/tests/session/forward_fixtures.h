// Tiny models for the forward-step equivalence tests, one per layer kind and
// family rule. Values are small seeded pseudo-random numbers (weights within
// +-0.5, norm weights near their neutral value) so that softmaxes, routers and
// activations stay in their interesting ranges instead of saturating.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "session/tiny_bundles.h"

namespace vemo::test {

// A TinyBundle filled from a SplitMix64 stream: the same seed gives the same bundle.
class SeededBundle {
 public:
  explicit SeededBundle(std::uint64_t seed) : state_(seed) {}

  TinyBundle bundle;

  // n values uniform in [-amp, amp).
  SeededBundle& w(const std::string& name, std::uint64_t n, float amp = 0.5f) {
    std::vector<float> v(n);
    for (auto& x : v) x = 2.0f * amp * uniform();
    bundle.tensors[name] = std::move(v);
    return *this;
  }
  // n values uniform in [centre - 0.25, centre + 0.25): norm weights (centre 1,
  // or 0 for the (1 + w) form).
  SeededBundle& around(const std::string& name, std::uint64_t n, float centre) {
    std::vector<float> v(n);
    for (auto& x : v) x = centre + 0.5f * uniform();
    bundle.tensors[name] = std::move(v);
    return *this;
  }
  SeededBundle& set(const std::string& name, std::vector<float> v) {
    bundle.tensors[name] = std::move(v);
    return *this;
  }

 private:
  // Uniform in [-0.5, 0.5), 24 random bits.
  float uniform() {
    return static_cast<float>(testing::splitmix_next(state_) >> 40) * 0x1p-24f - 0.5f;
  }

  std::uint64_t state_;
};

struct ForwardFixture {
  std::string name;      // a test-name-safe label
  std::string model_id;  // the registry id to build with
  TinyBundle bundle;
  // The layer stack the build must produce, one entry per layer:
  // "S"/"F" attention producer of kind Sliding/Full, "S<"/"F<" a consumer,
  // "conv", "delta"; then "+moe" for a mixture of experts, "+ple" for a layer
  // with a per-layer embedding.
  std::vector<std::string> layout;
};

inline json fixture_model(std::uint64_t hidden, std::uint64_t layers, std::uint64_t heads,
                          std::uint64_t n_kv, std::uint64_t vocab) {
  return {{"hidden_size", hidden}, {"num_layers", layers},    {"num_attention_heads", heads},
          {"num_kv_heads", n_kv},  {"intermediate_size", 24}, {"vocab_size", vocab},
          {"context_length", 64}};
}

// Query, output and optionally key and value projections under `p` (a layer
// prefix ending in "."), in the self_attn naming.
inline void attention_tensors(SeededBundle& s, const std::string& p, std::uint64_t hidden,
                              std::uint64_t q_dim, std::uint64_t kv_dim, bool with_kv) {
  s.w(p + "self_attn.q_proj.weight", q_dim * hidden)
      .w(p + "self_attn.o_proj.weight", hidden * q_dim);
  if (with_kv) {
    s.w(p + "self_attn.k_proj.weight", kv_dim * hidden)
        .w(p + "self_attn.v_proj.weight", kv_dim * hidden);
  }
}

inline void mlp_tensors(SeededBundle& s, const std::string& p, std::uint64_t hidden,
                        std::uint64_t inter) {
  s.w(p + "mlp.gate_proj.weight", inter * hidden)
      .w(p + "mlp.up_proj.weight", inter * hidden)
      .w(p + "mlp.down_proj.weight", hidden * inter);
}

// Sliding and full attention under a neutral family with the rotary-base
// correction: grouped heads (4 over 2) wider than hidden / heads, q/k norms, a
// value norm with a weight on layer 0, a window of 2, layer 2 without key/value
// tensors (it reuses layer 1's projections and still produces), layer 3 a
// consumer of layer 1's cache. Tied head over an embedding with one row more
// than the vocabulary.
inline ForwardFixture attention_fixture() {
  const std::uint64_t H = 16, heads = 4, n_kv = 2, hd = 8, vocab = 7, L = 4;
  SeededBundle s(101);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["head_dim"] = hd;
  s.bundle.model["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention",
                                   "full_attention"};
  s.bundle.model["sliding_window"] = 2;
  s.bundle.model["num_kv_shared_layers"] = 1;
  s.bundle.model["hidden_act"] = "silu";
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "input_layernorm.weight", H, 1.0f)
        .around(p + "post_attention_layernorm.weight", H, 1.0f);
    attention_tensors(s, p, H, heads * hd, n_kv * hd, i < 2);
    s.around(p + "self_attn.q_norm.weight", hd, 1.0f)
        .around(p + "self_attn.k_norm.weight", hd, 1.0f);
    if (i == 0) s.around(p + "self_attn.v_norm.weight", hd, 1.0f);
    mlp_tensors(s, p, H, 24);
  }
  s.w("model.embed_tokens.weight", (vocab + 1) * H).around("model.norm.weight", H, 1.0f);
  return {"Attention", "qwen/qwen3-0.6b", std::move(s.bundle), {"S", "F", "S", "F<"}};
}

// Gemma-4: GELU, embedding scale sqrt(12), soft cap, unscaled scores, full
// layers twice as wide as sliding ones with proportional rotation of a quarter
// of each head, fixed rotary bases whatever rope_theta says, sliding window 2,
// value norm without weight, layers 2 and 3 consumers, per-layer embeddings of
// width 4 from a table of 5 rows, post norms in the plain form.
inline ForwardFixture gemma4_fixture() {
  const std::uint64_t H = 12, heads = 2, n_kv = 1, hd = 8, ghd = 16, vocab = 6, L = 4, d = 4;
  SeededBundle s(202);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["head_dim"] = hd;
  s.bundle.model["global_head_dim"] = ghd;
  s.bundle.model["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention",
                                   "full_attention"};
  s.bundle.model["sliding_window"] = 2;
  s.bundle.model["partial_rotary_factor"] = 0.25;
  s.bundle.model["rope_theta"] = 500000.0;
  s.bundle.model["num_kv_shared_layers"] = 2;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.language_model.layers." + std::to_string(i) + ".";
    const std::uint64_t w = (i % 2 == 0) ? hd : ghd;
    s.around(p + "input_layernorm.weight", H, 1.0f)
        .around(p + "post_attention_layernorm.weight", H, 1.0f)
        .around(p + "pre_feedforward_layernorm.weight", H, 1.0f)
        .around(p + "post_feedforward_layernorm.weight", H, 1.0f);
    attention_tensors(s, p, H, heads * w, n_kv * w, i < 2);
    s.around(p + "self_attn.q_norm.weight", w, 1.0f).around(p + "self_attn.k_norm.weight", w, 1.0f);
    mlp_tensors(s, p, H, 24);
    s.w(p + "per_layer_input_gate.weight", d * H)
        .w(p + "per_layer_projection.weight", H * d)
        .around(p + "post_per_layer_input_norm.weight", H, 1.0f);
  }
  s.w("model.language_model.embed_tokens.weight", vocab * H)
      .around("model.language_model.norm.weight", H, 1.0f)
      .w("model.language_model.embed_tokens_per_layer.weight", 5 * L * d)
      .w("model.language_model.per_layer_model_projection.weight", L * d * H)
      .around("model.language_model.per_layer_projection_norm.weight", d, 1.0f);
  return {"Gemma4",
          "gemma/gemma-4-e2b-it",
          std::move(s.bundle),
          {"S+ple", "F+ple", "S<+ple", "F<+ple"}};
}

// Gemma-3: (1 + w) layer norms (weights near 0) with plain q/k norms, four
// norms per layer, embedding scale, GELU from hidden_act, scaled scores, full
// rotation at the configured base, sliding window 2, tied head.
inline ForwardFixture gemma3_fixture() {
  const std::uint64_t H = 12, heads = 2, n_kv = 1, hd = 8, vocab = 6, L = 3;
  SeededBundle s(303);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["head_dim"] = hd;
  s.bundle.model["layer_types"] = {"sliding_attention", "sliding_attention", "full_attention"};
  s.bundle.model["sliding_window"] = 2;
  s.bundle.model["hidden_act"] = "gelu_pytorch_tanh";
  s.bundle.model["tie_word_embeddings"] = true;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "input_layernorm.weight", H, 0.0f)
        .around(p + "post_attention_layernorm.weight", H, 0.0f)
        .around(p + "pre_feedforward_layernorm.weight", H, 0.0f)
        .around(p + "post_feedforward_layernorm.weight", H, 0.0f);
    attention_tensors(s, p, H, heads * hd, n_kv * hd, true);
    s.around(p + "self_attn.q_norm.weight", hd, 1.0f)
        .around(p + "self_attn.k_norm.weight", hd, 1.0f);
    mlp_tensors(s, p, H, 24);
  }
  s.w("model.embed_tokens.weight", vocab * H).around("model.norm.weight", H, 0.0f);
  return {"Gemma3", "gemma/gemma-3-1b-it", std::move(s.bundle), {"S", "S", "F"}};
}

// Short convolution: kernels of 3 and 4 taps around a full attention layer
// without a head width of its own; untied head.
inline ForwardFixture short_conv_fixture() {
  const std::uint64_t H = 16, heads = 4, n_kv = 2, vocab = 7, L = 3;
  SeededBundle s(404);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["layer_types"] = {"conv", "full_attention", "conv"};
  s.bundle.model["conv_l_cache"] = 3;
  s.bundle.model["rope_theta"] = 1000000.0;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "operator_norm.weight", H, 1.0f).around(p + "ffn_norm.weight", H, 1.0f);
    if (i == 1) {
      attention_tensors(s, p, H, H, n_kv * (H / heads), true);
      s.around(p + "self_attn.q_norm.weight", H / heads, 1.0f)
          .around(p + "self_attn.k_norm.weight", H / heads, 1.0f);
    } else {
      s.w(p + "conv.in_proj.weight", 3 * H * H)
          .w(p + "conv.out_proj.weight", H * H)
          .w(p + "conv.conv.weight", H * (i == 0 ? 3 : 4));
    }
    s.w(p + "feed_forward.w1.weight", 24 * H)
        .w(p + "feed_forward.w3.weight", 24 * H)
        .w(p + "feed_forward.w2.weight", H * 24);
  }
  s.w("model.embed_tokens.weight", vocab * H)
      .w("lm_head.weight", vocab * H)
      .around("model.norm.weight", H, 1.0f);
  return {"ShortConv", "lfm/lfm2-1.2b", std::move(s.bundle), {"conv", "F", "conv"}};
}

// Gated DeltaNet: two layers (2 heads of width 4, kernels of 4 and 3 taps)
// around a full attention layer. Head 0 of layer 0 has a time-step bias near 20,
// so the softplus switches between its two forms over the steps; head 0 of
// layer 2 has one of 100 with a slow decay, where only the linear form stays
// finite (expf overflows) and the decay factor tells the two apart.
inline ForwardFixture delta_net_fixture() {
  const std::uint64_t H = 16, heads = 4, n_kv = 2, hd = 4, vocab = 7, L = 3;
  const std::uint64_t n_v = 2, value_dim = 8;
  SeededBundle s(505);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["head_dim"] = hd;
  s.bundle.model["layer_types"] = {"linear_attention", "full_attention", "linear_attention"};
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "input_layernorm.weight", H, 1.0f)
        .around(p + "post_attention_layernorm.weight", H, 1.0f);
    if (i == 1) {
      attention_tensors(s, p, H, heads * hd, n_kv * hd, true);
    } else {
      const std::uint64_t K = (i == 0) ? 4 : 3;
      s.w(p + "linear_attn.in_proj_qkvz.weight", 4 * value_dim * H)
          .w(p + "linear_attn.in_proj_ba.weight", 2 * n_v * H)
          .w(p + "linear_attn.conv1d.weight", 3 * value_dim * K)
          .w(p + "linear_attn.out_proj.weight", H * value_dim);
      if (i == 0) {
        s.w(p + "linear_attn.A_log", n_v, 1.0f).set(p + "linear_attn.dt_bias", {20.05f, 0.3f});
      } else {
        s.set(p + "linear_attn.A_log", {-10.0f, 0.4f})
            .set(p + "linear_attn.dt_bias", {100.0f, -0.7f});
      }
    }
    mlp_tensors(s, p, H, 24);
  }
  s.w("model.embed_tokens.weight", vocab * H)
      .w("lm_head.weight", vocab * H)
      .around("model.norm.weight", H, 1.0f);
  return {"DeltaNet", "qwen/qwen3.5-0.8b", std::move(s.bundle), {"delta", "F", "delta"}};
}

// Router and experts of width `inter` (expert 2 wider) under `p`.
inline void moe_tensors(SeededBundle& s, const std::string& p, std::uint64_t hidden,
                        std::uint64_t experts, std::uint64_t inter) {
  s.w(p + "feed_forward.gate.weight", experts * hidden, 1.0f);
  for (std::uint64_t e = 0; e < experts; ++e) {
    const std::string x = p + "block_sparse_moe.experts." + std::to_string(e) + ".";
    const std::uint64_t ie = (e == 2) ? inter + 4 : inter;
    s.w(x + "w1.weight", ie * hidden)
        .w(x + "w3.weight", ie * hidden)
        .w(x + "w2.weight", hidden * ie);
  }
}

// Mixture of experts with sigmoid routing (layer_types given): 2 of 4
// experts in a convolution layer and an attention layer.
inline ForwardFixture moe_sigmoid_fixture() {
  const std::uint64_t H = 16, heads = 4, n_kv = 2, vocab = 7, L = 2;
  SeededBundle s(606);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["layer_types"] = {"conv", "full_attention"};
  s.bundle.model["num_experts"] = 4;
  s.bundle.model["num_experts_per_tok"] = 2;
  s.bundle.model["tie_word_embeddings"] = true;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "operator_norm.weight", H, 1.0f).around(p + "ffn_norm.weight", H, 1.0f);
    if (i == 0) {
      s.w(p + "conv.in_proj.weight", 3 * H * H)
          .w(p + "conv.out_proj.weight", H * H)
          .w(p + "conv.conv.weight", H * 3);
    } else {
      attention_tensors(s, p, H, H, n_kv * (H / heads), true);
    }
    moe_tensors(s, p, H, 4, 8);
  }
  s.w("model.embed_tokens.weight", vocab * H).around("model.norm.weight", H, 1.0f);
  return {"MoeSigmoid", "lfm/lfm2-8b-a1b", std::move(s.bundle), {"conv+moe", "F+moe"}};
}

// Mixture of experts with softmax routing (no layer_types): 2 of 3 experts
// in layer 0; layer 1 has no router and is a dense GEGLU block (hidden_act
// gelu), while the experts keep SwiGLU.
inline ForwardFixture moe_softmax_fixture() {
  const std::uint64_t H = 16, heads = 4, n_kv = 2, vocab = 7, L = 2;
  SeededBundle s(707);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["num_experts"] = 3;
  s.bundle.model["num_experts_per_tok"] = 2;
  s.bundle.model["hidden_act"] = "gelu";
  s.bundle.model["tie_word_embeddings"] = true;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    s.around(p + "operator_norm.weight", H, 1.0f).around(p + "ffn_norm.weight", H, 1.0f);
    attention_tensors(s, p, H, H, n_kv * (H / heads), true);
    if (i == 0) {
      moe_tensors(s, p, H, 3, 8);
    } else {
      s.w(p + "feed_forward.w1.weight", 24 * H)
          .w(p + "feed_forward.w3.weight", 24 * H)
          .w(p + "feed_forward.w2.weight", H * 24);
    }
  }
  s.w("model.embed_tokens.weight", vocab * H).around("model.norm.weight", H, 1.0f);
  return {"MoeSoftmax", "lfm/lfm2-8b-a1b", std::move(s.bundle), {"F+moe", "F"}};
}

// Per-layer embeddings outside Gemma-4: a Gemma-3n id, so the per-layer
// post norm takes the (1 + w) form while the projection norm stays plain;
// SwiGLU, no soft cap, no value norm, embedding table of 5 rows against a
// vocabulary of 6.
inline ForwardFixture ple_fixture() {
  const std::uint64_t H = 12, heads = 2, n_kv = 1, hd = 6, vocab = 6, L = 2, d = 3;
  SeededBundle s(808);
  s.bundle.model = fixture_model(H, L, heads, n_kv, vocab);
  s.bundle.model["head_dim"] = hd;
  s.bundle.model["layer_types"] = {"sliding_attention", "full_attention"};
  s.bundle.model["sliding_window"] = 3;
  s.bundle.model["tie_word_embeddings"] = true;
  for (std::uint64_t i = 0; i < L; ++i) {
    const std::string p = "model.language_model.layers." + std::to_string(i) + ".";
    s.around(p + "input_layernorm.weight", H, 0.0f)
        .around(p + "post_attention_layernorm.weight", H, 0.0f)
        .around(p + "pre_feedforward_layernorm.weight", H, 0.0f)
        .around(p + "post_feedforward_layernorm.weight", H, 0.0f);
    attention_tensors(s, p, H, heads * hd, n_kv * hd, true);
    mlp_tensors(s, p, H, 24);
    s.w(p + "per_layer_input_gate.weight", d * H)
        .w(p + "per_layer_projection.weight", H * d)
        .around(p + "post_per_layer_input_norm.weight", H, 0.0f);
  }
  s.w("model.language_model.embed_tokens.weight", vocab * H)
      .around("model.language_model.norm.weight", H, 0.0f)
      .w("model.language_model.embed_tokens_per_layer.weight", 5 * L * d)
      .w("model.language_model.per_layer_model_projection.weight", L * d * H)
      .around("model.language_model.per_layer_projection_norm.weight", d, 1.0f);
  return {"PleGemma3n", "gemma/gemma-3n-e2b-it", std::move(s.bundle), {"S+ple", "F+ple"}};
}

inline std::vector<ForwardFixture> forward_fixtures() {
  std::vector<ForwardFixture> out;
  out.push_back(attention_fixture());
  out.push_back(gemma4_fixture());
  out.push_back(gemma3_fixture());
  out.push_back(short_conv_fixture());
  out.push_back(delta_net_fixture());
  out.push_back(moe_sigmoid_fixture());
  out.push_back(moe_softmax_fixture());
  out.push_back(ple_fixture());
  return out;
}

// Token ids of the equivalence runs: ids at and beyond every fixture's
// vocabulary, up to the largest 32-bit id.
inline const std::vector<std::uint32_t>& forward_tokens() {
  static const std::vector<std::uint32_t> tokens = {3, 0, 9, 5, 17, 1, 4294967295u, 2, 6, 300};
  return tokens;
}

}  // namespace vemo::test
