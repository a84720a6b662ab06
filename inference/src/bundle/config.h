// The records config.json is read into: BundleConfig for the whole file and
// ModelConfig for its "model" object. The reader is strict: it refuses repeated
// keys, wrong value types and out-of-range integers, and names the position.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// The model's hyper-parameters. Required fields have no default of their own:
// the reader fails when one is missing.
struct ModelConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t intermediate_size = 0;  // carried, read by nothing
  std::uint64_t vocab_size = 0;
  std::uint64_t context_length = 0;  // carried, read by nothing
  float rope_theta = 10000.0f;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::vector<std::string>> layer_types;
  std::optional<std::uint64_t> num_kv_shared_layers;
  std::optional<bool> use_double_wide_mlp;  // carried, read by nothing
  std::optional<std::string> hidden_act;
  std::optional<std::uint64_t> num_experts;
  std::optional<std::uint64_t> num_experts_per_tok;
  std::optional<bool> tie_word_embeddings;
  std::optional<std::uint64_t> conv_l_cache;
  std::optional<std::uint64_t> sliding_window;
  std::optional<float> partial_rotary_factor;
  std::optional<std::uint64_t> global_head_dim;

  bool operator==(const ModelConfig&) const = default;

  // A JSON text whose one value is the "model" object. The error is the
  // reader's full text, ending in " at line {} column {}".
  static std::expected<ModelConfig, std::string> deserialize(std::string_view text);
};

struct BundleConfig {
  std::string format;
  std::uint32_t format_version = 0;
  std::string quantization;
  std::uint64_t group_size_default = 0;
  std::optional<std::int64_t> hadamard_seed;
  ModelConfig model;
  // Tensor name -> its entry, uninterpreted here. A name given twice keeps the
  // later entry.
  std::map<std::string, nlohmann::json> tensors;

  // The text of config.json. The error is the reader's full text, ending in
  // " at line {} column {}" (lines from 1; column = bytes read on that line).
  static std::expected<BundleConfig, std::string> deserialize(std::string_view text);
};

}  // namespace vemo
