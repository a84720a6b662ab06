/*
 * Builds synthetic model bundles for tests from a Gemma4Shape. gemma4_bundle lays out a config
 * plus one f32 tensor per weight name and asks a TensorFill callback for each tensor's values.
 * write_gemma4_chat_bundle writes that bundle and a byte tokenizer into a directory. chain_fill
 * supplies values that make every layer add nothing to the residual stream and set chosen
 * embedding rows apart.
 */
#include "support/gemma4_bundle.h"

#include <algorithm>
#include <fstream>

namespace vemo::testing {

using nlohmann::json;

BundleWriter gemma4_bundle(const Gemma4Shape& s, const TensorFill& fill) {
  BundleWriter w;
  // Shape fields go into the config as given; context_length and hidden_act are fixed for every
  // bundle.
  w.model_json({{"hidden_size", s.hidden},
                {"num_layers", s.layers},
                {"num_attention_heads", s.heads},
                {"num_kv_heads", s.kv_heads},
                {"intermediate_size", s.intermediate},
                {"vocab_size", s.vocab},
                {"context_length", 4096},
                {"hidden_act", "gelu_pytorch_tanh"}});
  // The fill is asked for rows by cols values; a one-row tensor is written as a 1-D vector of cols
  // values, and anything else as a rows by cols matrix.
  auto add = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    const std::vector<float> v = fill(name, rows, cols);
    if (rows == 1) {
      w.add_f32(name, {cols}, v);
    } else {
      w.add_f32(name, {rows, cols}, v);
    }
  };
  // Projection widths are head counts times head_dim, for example 4 heads and 2 kv heads of width
  // 16 give q_dim 64 and kv_dim 32. Matrices are stored output by input, so o_proj is h by q_dim.
  const std::uint64_t h = s.hidden, hd = s.head_dim(), q_dim = s.heads * hd,
                      kv_dim = s.kv_heads * hd, ff = s.intermediate;
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.language_model.layers." + std::to_string(i) + ".";
    add(p + "input_layernorm.weight", 1, h);
    add(p + "post_attention_layernorm.weight", 1, h);
    add(p + "pre_feedforward_layernorm.weight", 1, h);
    add(p + "post_feedforward_layernorm.weight", 1, h);
    add(p + "self_attn.q_proj.weight", q_dim, h);
    add(p + "self_attn.k_proj.weight", kv_dim, h);
    add(p + "self_attn.v_proj.weight", kv_dim, h);
    add(p + "self_attn.o_proj.weight", h, q_dim);
    add(p + "self_attn.q_norm.weight", 1, hd);
    add(p + "self_attn.k_norm.weight", 1, hd);
    add(p + "mlp.gate_proj.weight", ff, h);
    add(p + "mlp.up_proj.weight", ff, h);
    add(p + "mlp.down_proj.weight", h, ff);
  }
  add(GEMMA4_EMBEDDING, s.vocab, h);
  add(GEMMA4_FINAL_NORM, 1, h);
  return w;
}

void write_gemma4_chat_bundle(const std::filesystem::path& dir, const Gemma4Shape& shape,
                              const TensorFill& fill) {
  std::filesystem::create_directories(dir);
  gemma4_bundle(shape, fill).write_to(dir);
  // The tokenizer is written after the weights, with GEMMA4_SPECIALS as its special tokens.
  std::ofstream(dir / "tokenizer.json", std::ios::binary) << byte_tokenizer_json(GEMMA4_SPECIALS);
}

// first and *then must be below the vocabulary size, and hidden must be at least 2, for the writes
// below to stay inside v.
TensorFill chain_fill(std::uint32_t first, std::optional<std::uint32_t> then) {
  return [first, then](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    std::vector<float> v(rows * cols, 0.0f);
    if (name == GEMMA4_EMBEDDING) {
      // Every embedding row starts with 1.0 in column 0; row first then gets 2.0 and -1.0 in
      // columns 0 and 1, and row then gets 1.5 and -10.0.
      for (std::uint64_t r = 0; r < rows; ++r) v[r * cols] = 1.0f;
      v[first * cols] = 2.0f;
      v[first * cols + 1] = -1.0f;
      if (then) {
        v[*then * cols] = 1.5f;
        v[*then * cols + 1] = -10.0f;
      }
    } else if (name == GEMMA4_FINAL_NORM) {
      // The final norm weight is zero past the first two dimensions, so only dimensions 0 and 1 of
      // the normed hidden state are nonzero.
      v[0] = v[1] = 1.0f;
    } else if (name.ends_with("o_proj.weight") || name.ends_with("down_proj.weight")) {
      // zero: the layer adds nothing to the residual stream
    } else if (rows == 1) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else {
      // A repeating pattern over i mod 7 gives values from -0.03 to 0.03; for example i = 3 gives
      // 0.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.01f * static_cast<float>(i % 7) - 0.03f;
    }
    return v;
  };
}

}  // namespace vemo::testing
