// Alias lists for per-layer tensor names. Bundles follow several naming
// conventions, so each role is looked up through an ordered list of candidate
// names: short "blk.{layer}..." names first, then long names grouped by suffix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::tensor_names {

// The four layer prefixes, in priority order.
inline constexpr std::string_view LAYER_PREFIXES[4] = {
    "model.layers",
    "model.language_model.layers",
    "language_model.model.layers",
    "model.model.layers",
};

// "{prefix}.{layer}.{suffix}" for each prefix, in prefix order.
std::vector<std::string> with_layer_suffix(std::uint64_t layer, std::string_view suffix);

std::vector<std::string> attn_q_names(std::uint64_t layer);
std::vector<std::string> attn_k_names(std::uint64_t layer);
std::vector<std::string> attn_v_names(std::uint64_t layer);
std::vector<std::string> attn_o_names(std::uint64_t layer);
std::vector<std::string> attn_q_norm_names(std::uint64_t layer);
std::vector<std::string> attn_k_norm_names(std::uint64_t layer);
std::vector<std::string> attn_v_norm_names(std::uint64_t layer);
std::vector<std::string> attn_norm_names(std::uint64_t layer);
std::vector<std::string> attn_post_norm_names(std::uint64_t layer);
std::vector<std::string> ffn_norm_names(std::uint64_t layer);
std::vector<std::string> ffn_post_norm_names(std::uint64_t layer);
std::vector<std::string> ffn_gate_names(std::uint64_t layer);
std::vector<std::string> ffn_up_names(std::uint64_t layer);
std::vector<std::string> ffn_down_names(std::uint64_t layer);
std::vector<std::string> moe_router_names(std::uint64_t layer);
std::vector<std::string> moe_expert_gate_names(std::uint64_t layer, std::uint64_t expert);
std::vector<std::string> moe_expert_up_names(std::uint64_t layer, std::uint64_t expert);
std::vector<std::string> moe_expert_down_names(std::uint64_t layer, std::uint64_t expert);
std::vector<std::string> conv_in_proj_names(std::uint64_t layer);
std::vector<std::string> conv_out_proj_names(std::uint64_t layer);
std::vector<std::string> conv_kernel_names(std::uint64_t layer);
std::vector<std::string> linear_in_proj_qkvz_names(std::uint64_t layer);
std::vector<std::string> linear_in_proj_ba_names(std::uint64_t layer);
std::vector<std::string> linear_conv1d_names(std::uint64_t layer);
std::vector<std::string> linear_out_proj_names(std::uint64_t layer);
std::vector<std::string> linear_a_log_names(std::uint64_t layer);
std::vector<std::string> linear_dt_bias_names(std::uint64_t layer);
std::vector<std::string> layer_ple_gate_names(std::uint64_t layer);
std::vector<std::string> layer_ple_proj_names(std::uint64_t layer);
std::vector<std::string> layer_ple_post_norm_names(std::uint64_t layer);

}  // namespace vemo::tensor_names
