// Tiny model bundles (hidden size 8) for the weight-tree and session tests,
// and the weight trees and sessions built from them.
// Every tensor gets its own run of values, so a test can tell which tensor ended
// up where; tensors can be dropped or resized before the bundle is written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "profile/profile.h"
#include "session/session.h"
#include "session/weights.h"
#include "support/bundle_writer.h"

namespace vemo::test {

using nlohmann::json;

struct TinyBundle {
  json model = json::object();
  std::map<std::string, std::vector<float>> tensors;
  std::set<std::string> broken;  // entries that load but fail to decode (ShapeMismatch)
  float next = 1.0f;

  // A tensor of n values, distinct from every other tensor's values.
  TinyBundle& t(const std::string& name, std::uint64_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = next++;
    tensors[name] = std::move(v);
    return *this;
  }
  TinyBundle& erase(const std::string& name) {
    tensors.erase(name);
    return *this;
  }
  TinyBundle& break_tensor(const std::string& name) {
    tensors.erase(name);
    broken.insert(name);
    return *this;
  }
  const std::vector<float>& values(const std::string& name) const { return tensors.at(name); }

  testing::BundleWriter writer() const {
    testing::BundleWriter w;
    w.model_json(model);
    for (const auto& [name, v] : tensors) w.add_f32(name, {v.size()}, v);
    for (const auto& name : broken) {
      // A group codebook of 2x8 2-bit indices with one packed byte of the four needed.
      std::vector<std::uint8_t> bytes(9, 0);
      const std::uint64_t start = w.append_bytes(bytes);
      w.add_entry(name, {{"kind", "codebook"},
                         {"shape", {2, 8}},
                         {"bits", 2},
                         {"group_size", 2},
                         {"offsets",
                          {{"packed_indices", {start, 1}}, {"codebook", {start + 1, 8}}}}});
    }
    return w;
  }

  testing::TempDir write() const { return writer().write(); }

  Result<Bundle> load() const {
    testing::TempDir dir = write();
    return bundle::load_bundle(dir.path());
  }
};

inline json base_model(std::uint64_t layers) {
  return {{"hidden_size", 8},       {"num_layers", layers},      {"num_attention_heads", 2},
          {"num_kv_heads", 1},      {"intermediate_size", 16},   {"vocab_size", 4},
          {"context_length", 64}};
}

// Two attention layers under short names; layer 1 has no key or value tensor
// and falls back to layer 0's. Untied output head.
inline TinyBundle neutral_attention() {
  TinyBundle b;
  b.model = base_model(2);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    b.t(p + "attn_norm.weight", 8).t(p + "ffn_norm.weight", 8);
    b.t(p + "attn_q.weight", 16 * 8).t(p + "attn_output.weight", 8 * 16);
    if (i == 0) b.t(p + "attn_k.weight", 4 * 8).t(p + "attn_v.weight", 4 * 8);
    b.t(p + "ffn_gate.weight", 16 * 8).t(p + "ffn_up.weight", 16 * 8).t(p + "ffn_down.weight", 8 * 16);
  }
  b.t("token_embd.weight", 4 * 8).t("output.weight", 4 * 8).t("output_norm.weight", 8);
  return b;
}

// Three Gemma-4 style attention layers under long names: head width 2 marks a
// sliding layer, 4 a full one (layer 1); layer 2 reuses keys and values and
// carries decoy key/value tensors; per-layer embeddings of width 2.
inline TinyBundle gemma4() {
  TinyBundle b;
  b.model = base_model(3);
  b.model["head_dim"] = 2;
  b.model["global_head_dim"] = 4;
  b.model["num_kv_shared_layers"] = 1;
  const std::uint64_t widths[3] = {2, 4, 2};
  for (int i = 0; i < 3; ++i) {
    const std::string p = "model.language_model.layers." + std::to_string(i) + ".";
    const std::uint64_t q_dim = 2 * widths[i];
    b.t(p + "input_layernorm.weight", 8)
        .t(p + "pre_feedforward_layernorm.weight", 8)
        .t(p + "post_attention_layernorm.weight", 8)
        .t(p + "post_feedforward_layernorm.weight", 8);
    b.t(p + "self_attn.q_proj.weight", q_dim * 8)
        .t(p + "self_attn.k_proj.weight", widths[i] * 8)
        .t(p + "self_attn.v_proj.weight", widths[i] * 8)
        .t(p + "self_attn.o_proj.weight", 8 * q_dim)
        .t(p + "self_attn.q_norm.weight", widths[i])
        .t(p + "self_attn.k_norm.weight", widths[i]);
    b.t(p + "mlp.gate_proj.weight", 16 * 8).t(p + "mlp.up_proj.weight", 16 * 8)
        .t(p + "mlp.down_proj.weight", 8 * 16);
    b.t(p + "per_layer_input_gate.weight", 2 * 8)
        .t(p + "per_layer_projection.weight", 8 * 2)
        .t(p + "post_per_layer_input_norm.weight", 8);
  }
  b.t("model.language_model.embed_tokens.weight", 4 * 8)
      .t("model.language_model.norm.weight", 8)
      .t("model.language_model.embed_tokens_per_layer.weight", 4 * 3 * 2)
      .t("model.language_model.per_layer_model_projection.weight", 3 * 2 * 8)
      .t("model.language_model.per_layer_projection_norm.weight", 2);
  return b;
}

// Two short-convolution layers; only layer 0 has a router (two experts).
inline TinyBundle conv_moe() {
  TinyBundle b;
  b.model = base_model(2);
  b.model["layer_types"] = {"conv", "conv"};
  b.model["num_experts"] = 2;
  b.model["num_experts_per_tok"] = 2;
  b.model["tie_word_embeddings"] = true;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    b.t(p + "operator_norm.weight", 8).t(p + "ffn_norm.weight", 8);
    b.t(p + "conv.in_proj.weight", 24 * 8).t(p + "conv.out_proj.weight", 8 * 8)
        .t(p + "conv.conv.weight", 8 * 3);
    if (i == 0) {
      b.t(p + "feed_forward.gate.weight", 2 * 8);
      for (int e = 0; e < 2; ++e) {
        const std::string x = p + "block_sparse_moe.experts." + std::to_string(e) + ".";
        b.t(x + "w1.weight", 4 * 8).t(x + "w3.weight", 4 * 8).t(x + "w2.weight", 8 * 4);
      }
    } else {
      b.t(p + "feed_forward.w1.weight", 16 * 8).t(p + "feed_forward.w3.weight", 16 * 8)
          .t(p + "feed_forward.w2.weight", 8 * 16);
    }
  }
  b.t("model.embed_tokens.weight", 4 * 8).t("model.norm.weight", 8);
  return b;
}

// A Gated DeltaNet layer (2 heads of width 2, kernel 4) then an attention layer.
inline TinyBundle delta_net() {
  TinyBundle b;
  b.model = base_model(2);
  b.model["layer_types"] = {"linear_attention", "full_attention"};
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    b.t(p + "input_layernorm.weight", 8).t(p + "post_attention_layernorm.weight", 8);
    if (i == 0) {
      b.t(p + "linear_attn.in_proj_qkvz.weight", 16 * 8)
          .t(p + "linear_attn.in_proj_ba.weight", 4 * 8)
          .t(p + "linear_attn.conv1d.weight", 12 * 4)
          .t(p + "linear_attn.out_proj.weight", 8 * 4)
          .t(p + "linear_attn.A_log", 2)
          .t(p + "linear_attn.dt_bias", 2);
    } else {
      b.t(p + "self_attn.q_proj.weight", 8 * 8).t(p + "self_attn.k_proj.weight", 4 * 8)
          .t(p + "self_attn.v_proj.weight", 4 * 8).t(p + "self_attn.o_proj.weight", 8 * 8);
    }
    b.t(p + "mlp.gate_proj.weight", 16 * 8).t(p + "mlp.up_proj.weight", 16 * 8)
        .t(p + "mlp.down_proj.weight", 8 * 16);
  }
  b.t("model.embed_tokens.weight", 4 * 8).t("lm_head.weight", 4 * 8).t("model.norm.weight", 8);
  return b;
}

// One layer holding the tensors of every mixer and of both feed-forward
// blocks, so the configuration alone picks what is read.
inline TinyBundle every_kind() {
  TinyBundle b;
  b.model = base_model(1);
  const std::string p = "blk.0.";
  b.t(p + "attn_norm.weight", 8).t(p + "ffn_norm.weight", 8);
  b.t(p + "attn_q.weight", 8 * 8).t(p + "attn_k.weight", 4 * 8).t(p + "attn_v.weight", 4 * 8)
      .t(p + "attn_output.weight", 8 * 8);
  b.t(p + "conv_in.weight", 24 * 8).t(p + "conv_out.weight", 8 * 8).t(p + "conv_kernel.weight", 8 * 3);
  b.t(p + "linear_attn.in_proj_qkvz.weight", 16 * 8)
      .t(p + "linear_attn.in_proj_ba.weight", 4 * 8)
      .t(p + "linear_attn.conv1d.weight", 12 * 4)
      .t(p + "linear_attn.out_proj.weight", 8 * 4)
      .t(p + "linear_attn.A_log", 2)
      .t(p + "linear_attn.dt_bias", 2);
  b.t(p + "ffn_gate.weight", 16 * 8).t(p + "ffn_up.weight", 16 * 8).t(p + "ffn_down.weight", 8 * 16);
  b.t(p + "ffn_gate_inp.weight", 2 * 8);
  for (int e = 0; e < 2; ++e) {
    const std::string x = std::to_string(e);
    b.t(p + "ffn_gate." + x + ".weight", 4 * 8).t(p + "ffn_up." + x + ".weight", 4 * 8)
        .t(p + "ffn_down." + x + ".weight", 8 * 4);
  }
  b.t("token_embd.weight", 4 * 8).t("output.weight", 4 * 8).t("output_norm.weight", 8);
  return b;
}

// A byte-level tokenizer.json: 256 byte tokens (ids 0-255, byte fallback, no
// merges) and the given added special tokens from id 256 on.
inline std::string tokenizer_json(const std::vector<std::string>& specials) {
  return testing::byte_tokenizer_json(specials);
}

// Session builds rewrite the calling thread's load record and switch; tests put
// them back so that later tests on the thread start from what they found.
class LoadRecordGuard {
 public:
  LoadRecordGuard() : on_(profile::LOAD_ON), load_(profile::LOAD) {}
  ~LoadRecordGuard() {
    profile::LOAD_ON = on_;
    profile::LOAD = load_;
  }
  LoadRecordGuard(const LoadRecordGuard&) = delete;
  LoadRecordGuard& operator=(const LoadRecordGuard&) = delete;

 private:
  bool on_;
  LoadProfile load_;
};

using testing::write_text;

inline const std::vector<float>& vals(const MatWeight& m) {
  return *m.data;
}

// Loads the bundle and materialises it under its own configuration, adjusted.
inline Result<ModelWeights> materialize(const TinyBundle& tb, std::string_view id = "test/model",
                                        const std::function<void(ModelConfig&)>& adjust = {}) {
  auto bundle = tb.load();
  EXPECT_TRUE(bundle.has_value()) << bundle.error().fmt();
  if (!bundle) return std::unexpected(bundle.error());
  ModelConfig config = bundle->model;
  if (adjust) adjust(config);
  return session::materialize_with_config(*bundle, id, config);
}

// Specials of the byte-level tokenizer build_session attaches: both are end
// markers, so they become the stop ids 256 and 257; no id below 256 stops.
inline const std::vector<std::string>& stop_specials() {
  static const std::vector<std::string> s = {"<eos>", "<|im_end|>"};
  return s;
}

// A session of the bundle in `dir` on the processor path.
inline Result<Session> open_session(const std::filesystem::path& dir, const std::string& id,
                                    bool profiling = false) {
  SessionBuilder b = SessionBuilder::create();
  b.model_id = id;
  b.path = dir;
  b.profiling = profiling;
  b.compute = compute::ComputeMode::Cpu;
  return std::move(b).build();
}

struct BuildOptions {
  bool tokenizer = false;  // a byte-level tokenizer.json with stop_specials()
  bool profiling = false;
};

inline Result<Session> build_session(const TinyBundle& tb, const std::string& id,
                                     BuildOptions opt = {}) {
  testing::TempDir dir = tb.write();
  if (opt.tokenizer) write_text(dir.path() / "tokenizer.json", tokenizer_json(stop_specials()));
  return open_session(dir.path(), id, opt.profiling);
}

}  // namespace vemo::test
