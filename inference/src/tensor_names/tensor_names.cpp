/*
 * Builds, for each per-layer tensor role, the ordered list of names a bundle may store that tensor
 * under. Each public function hands its short templates and long suffixes to build, which fills
 * the short names' placeholders with the layer (and expert) and expands every suffix through
 * with_layer_suffix into one name per entry of LAYER_PREFIXES. The result lists the short names
 * first, then, for each suffix in the order given, its four prefixed forms, so a caller scanning
 * front to back meets them in that priority. Calls share no state, and each returns a fresh
 * vector.
 */
#include "tensor_names/tensor_names.h"

#include <initializer_list>

#include "error/error.h"

namespace vemo::tensor_names {
namespace {

// Templates hold "{}" placeholders; `a` fills the first, `b` the second.
std::string fill(std::string_view tmpl, std::uint64_t a, std::uint64_t b = 0) {
  // Copies the template piece by piece, substituting at each "{}" found left to right;
  // placeholders after the second also take `b`, and a template with none comes back unchanged.
  // Example: fill("blk.{}.ffn_up.{}.weight", 3, 7) gives "blk.3.ffn_up.7.weight".
  std::string out;
  int n = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto at = tmpl.find("{}", pos);
    if (at == std::string_view::npos) break;
    out.append(tmpl.substr(pos, at - pos));
    out += cat(n++ == 0 ? a : b);
    // Resumes two bytes past the match, the length of "{}", so the next append starts right after
    // the placeholder.
    pos = at + 2;
  }
  // Copies the tail after the last placeholder, or the whole template when it had none.
  out.append(tmpl.substr(pos));
  return out;
}

// Short names filled with (layer, expert); suffix templates filled with expert.
std::vector<std::string> build(std::uint64_t layer, std::uint64_t expert,
                               std::initializer_list<std::string_view> shorts,
                               std::initializer_list<std::string_view> suffixes) {
  std::vector<std::string> out;
  // One slot per short name plus four per suffix, one for each LAYER_PREFIXES entry, so the vector
  // never regrows.
  out.reserve(shorts.size() + 4 * suffixes.size());
  // In short templates the first "{}" is the layer and the second the expert.
  for (auto s : shorts) out.push_back(fill(s, layer, expert));
  for (auto suffix : suffixes) {
    // Suffixes are filled with the expert alone, so the layer enters only through the prefix.
    // Example: layer 2, expert 5, "mlp.experts.{}.w1.weight" yields
    // "model.layers.2.mlp.experts.5.w1.weight" first, then the same suffix under the other three
    // prefixes.
    for (auto& name : with_layer_suffix(layer, fill(suffix, expert)))
      out.push_back(std::move(name));
  }
  return out;
}

// Layer-only roles pass expert 0; their templates have a single "{}", so the value is never read.
std::vector<std::string> build(std::uint64_t layer, std::initializer_list<std::string_view> shorts,
                               std::initializer_list<std::string_view> suffixes) {
  return build(layer, 0, shorts, suffixes);
}

}  // namespace

// Example: layer 3 with suffix "self_attn.q_proj.weight" gives
// "model.layers.3.self_attn.q_proj.weight" first and
// "model.model.layers.3.self_attn.q_proj.weight" last.
std::vector<std::string> with_layer_suffix(std::uint64_t layer, std::string_view suffix) {
  std::vector<std::string> out;
  out.reserve(4);
  for (auto prefix : LAYER_PREFIXES) out.push_back(cat(prefix, ".", layer, ".", suffix));
  return out;
}

std::vector<std::string> attn_q_names(std::uint64_t layer) {
  // For layer 0 the list has five names: "blk.0.attn_q.weight", then the four prefixed
  // "self_attn.q_proj.weight" forms.
  return build(layer, {"blk.{}.attn_q.weight"}, {"self_attn.q_proj.weight"});
}
std::vector<std::string> attn_k_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_k.weight"}, {"self_attn.k_proj.weight"});
}
std::vector<std::string> attn_v_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_v.weight"}, {"self_attn.v_proj.weight"});
}
std::vector<std::string> attn_o_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_output.weight"}, {"self_attn.o_proj.weight"});
}
std::vector<std::string> attn_q_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_q_norm.weight"},
               {"self_attn.q_norm.weight", "self_attn.query_layernorm.weight"});
}
std::vector<std::string> attn_k_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_k_norm.weight"},
               {"self_attn.k_norm.weight", "self_attn.key_layernorm.weight"});
}
std::vector<std::string> attn_v_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_v_norm.weight"},
               {"self_attn.v_norm.weight", "self_attn.value_layernorm.weight"});
}
std::vector<std::string> attn_norm_names(std::uint64_t layer) {
  // Two suffixes give 1 + 2 × 4 = 9 names; all four "input_layernorm" forms come before any
  // "operator_norm" form.
  return build(layer, {"blk.{}.attn_norm.weight"},
               {"input_layernorm.weight", "operator_norm.weight"});
}
std::vector<std::string> attn_post_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.attn_post_norm.weight"}, {"post_attention_layernorm.weight"});
}
std::vector<std::string> ffn_norm_names(std::uint64_t layer) {
  // "post_attention_layernorm.weight" also heads attn_post_norm_names; here all four prefixed
  // "pre_feedforward_layernorm.weight" forms rank ahead of it.
  return build(
      layer, {"blk.{}.ffn_norm.weight"},
      {"pre_feedforward_layernorm.weight", "post_attention_layernorm.weight", "ffn_norm.weight"});
}
std::vector<std::string> ffn_post_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ffn_post_norm.weight"}, {"post_feedforward_layernorm.weight"});
}
std::vector<std::string> ffn_gate_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ffn_gate.weight"},
               {"mlp.gate_proj.weight", "mlp.w1.weight", "feed_forward.w1.weight"});
}
std::vector<std::string> ffn_up_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ffn_up.weight"},
               {"mlp.up_proj.weight", "mlp.w3.weight", "feed_forward.w3.weight"});
}
std::vector<std::string> ffn_down_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ffn_down.weight"},
               {"mlp.down_proj.weight", "mlp.w2.weight", "feed_forward.w2.weight"});
}
std::vector<std::string> moe_router_names(std::uint64_t layer) {
  // Two short names, each with one placeholder, then three suffixes: 2 + 12 = 14 names.
  return build(layer, {"blk.{}.ffn_gate_inp.weight", "blk.{}.moe_gate.weight"},
               {"block_sparse_moe.gate.weight", "mlp.gate.weight", "feed_forward.gate.weight"});
}
// Under block_sparse_moe.experts the w1/w3/w2 form comes first, under
// mlp.experts the *_proj form: the two families were published that way.
std::vector<std::string> moe_expert_gate_names(std::uint64_t layer, std::uint64_t expert) {
  // Example: layer 1, expert 4 gives "blk.1.ffn_gate.4.weight", then
  // "model.layers.1.block_sparse_moe.experts.4.w1.weight" and its three other prefixes, and so on:
  // 1 + 4 × 4 = 17 names.
  return build(
      layer, expert, {"blk.{}.ffn_gate.{}.weight"},
      {"block_sparse_moe.experts.{}.w1.weight", "block_sparse_moe.experts.{}.gate_proj.weight",
       "mlp.experts.{}.gate_proj.weight", "mlp.experts.{}.w1.weight"});
}
std::vector<std::string> moe_expert_up_names(std::uint64_t layer, std::uint64_t expert) {
  return build(
      layer, expert, {"blk.{}.ffn_up.{}.weight"},
      {"block_sparse_moe.experts.{}.w3.weight", "block_sparse_moe.experts.{}.up_proj.weight",
       "mlp.experts.{}.up_proj.weight", "mlp.experts.{}.w3.weight"});
}
std::vector<std::string> moe_expert_down_names(std::uint64_t layer, std::uint64_t expert) {
  return build(
      layer, expert, {"blk.{}.ffn_down.{}.weight"},
      {"block_sparse_moe.experts.{}.w2.weight", "block_sparse_moe.experts.{}.down_proj.weight",
       "mlp.experts.{}.down_proj.weight", "mlp.experts.{}.w2.weight"});
}
std::vector<std::string> conv_in_proj_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.conv_in.weight"}, {"conv.in_proj.weight"});
}
std::vector<std::string> conv_out_proj_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.conv_out.weight"}, {"conv.out_proj.weight"});
}
std::vector<std::string> conv_kernel_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.conv_kernel.weight"}, {"conv.conv.weight"});
}
std::vector<std::string> linear_in_proj_qkvz_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.linear_attn.in_proj_qkvz.weight"},
               {"linear_attn.in_proj_qkvz.weight", "self_attn.in_proj_qkvz.weight"});
}
std::vector<std::string> linear_in_proj_ba_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.linear_attn.in_proj_ba.weight"},
               {"linear_attn.in_proj_ba.weight", "self_attn.in_proj_ba.weight"});
}
std::vector<std::string> linear_conv1d_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.linear_attn.conv1d.weight"},
               {"linear_attn.conv1d.weight", "self_attn.conv1d.weight"});
}
std::vector<std::string> linear_out_proj_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.linear_attn.out_proj.weight"},
               {"linear_attn.out_proj.weight", "self_attn.out_proj.weight"});
}
std::vector<std::string> linear_a_log_names(std::uint64_t layer) {
  // A_log and dt_bias names carry no ".weight" ending; they are matched exactly as written.
  return build(layer, {"blk.{}.linear_attn.A_log"}, {"linear_attn.A_log", "self_attn.A_log"});
}
std::vector<std::string> linear_dt_bias_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.linear_attn.dt_bias"}, {"linear_attn.dt_bias", "self_attn.dt_bias"});
}
std::vector<std::string> layer_ple_gate_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ple_gate.weight"}, {"per_layer_input_gate.weight"});
}
std::vector<std::string> layer_ple_proj_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ple_proj.weight"}, {"per_layer_projection.weight"});
}
std::vector<std::string> layer_ple_post_norm_names(std::uint64_t layer) {
  return build(layer, {"blk.{}.ple_post_norm.weight"}, {"post_per_layer_input_norm.weight"});
}

}  // namespace vemo::tensor_names
