/*
 * Applies per-family rules to a model configuration, keyed on substrings of the model id.
 * effective_rope_theta lowers the id before matching. The Gemma-4 fill, the DeltaNet and expert
 * checks and the flags match it byte for byte. apply_gemma4_fill writes defaults and then
 * validates them, and the check functions return Unsupported when a required field is absent.
 */
#include "family/family.h"

#include <cmath>
#include <string>

#include "registry/registry.h"

namespace vemo::family {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

EngineError gemma4_required(std::string_view model_id, std::string_view key) {
  return EngineError{ErrorKind::Unsupported,
                     cat(model_id, ": model.", key,
                         " required after Gemma-4 architecture fill (re-quantize with current "
                         "model config_from_hf)")};
}

// An explicit zero counts as absent, so it receives the default too.
bool present_nonzero(const std::optional<std::uint64_t>& v) { return v && *v != 0; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

float effective_rope_theta(std::string_view model_id, float rope_theta) {
  const std::string id = ascii_lower(model_id);
  if (contains(id, "qwen") && !contains(id, "qwen3.5") &&
      std::fabs(rope_theta - 10000.0f) < 0.5f) {
    return 1000000.0f;
  }
  return rope_theta;
}

Status apply_gemma4_fill(std::string_view model_id, ModelConfig& config,
                         std::uint64_t tensors) {
  // A list whose length differs from num_layers is replaced as well. With num_layers = 10^12 and
  // 300 tensors, the default list has 301 entries.
  if (!config.layer_types || config.layer_types->size() != config.num_layers) {
    const std::uint64_t listed =
        tensors < config.num_layers ? tensors + 1 : config.num_layers;
    config.layer_types = session::default_gemma4_layer_types(listed);
  }
  if (!present_nonzero(config.sliding_window)) config.sliding_window = 512;
  if (!config.partial_rotary_factor) config.partial_rotary_factor = 0.25f;
  // Large models get fixed head sizes. Smaller ones derive head_dim, e.g. 512 / 8 heads = 64, and
  // copy it to global_head_dim. That copy stays absent if there are no heads, which the check
  // below rejects.
  if (config.hidden_size >= 1024) {
    if (!present_nonzero(config.head_dim)) config.head_dim = 256;
    if (!present_nonzero(config.global_head_dim)) config.global_head_dim = 512;
    if (!config.num_kv_shared_layers) config.num_kv_shared_layers = 20;
  } else {
    if (!present_nonzero(config.head_dim) && config.num_attention_heads != 0) {
      config.head_dim = config.hidden_size / config.num_attention_heads;
    }
    if (!present_nonzero(config.global_head_dim)) config.global_head_dim = config.head_dim;
  }
  const float prf = *config.partial_rotary_factor;
  if (!(prf > 0.0f && prf <= 1.0f)) {  // written so that NaN fails
    return std::unexpected(gemma4_required(model_id, "partial_rotary_factor"));
  }
  if (!present_nonzero(config.head_dim)) {
    return std::unexpected(gemma4_required(model_id, "head_dim"));
  }
  return {};
}

Status check_delta_net_layers(std::string_view model_id, const ModelConfig& config) {
  // The id match is case-sensitive. Layer types are lowered, and a single matching entry is enough
  // to pass.
  if (!contains(model_id, "qwen3.5") && !contains(model_id, "bonsai")) return {};
  if (config.layer_types) {
    for (const auto& type : *config.layer_types) {
      const std::string t = ascii_lower(type);
      if (contains(t, "linear_attention") || contains(t, "delta")) return {};
    }
  }
  return fail(ErrorKind::Unsupported,
              cat(model_id,
                  ": requires model.layer_types with Gated DeltaNet / linear_attention "
                  "(dense-only bundles are unsupported until DeltaNet lands)"));
}

Status check_experts(std::string_view model_id, RegistryKind kind, const ModelConfig& config) {
  // Only Moe rows need experts; every other kind passes unchecked.
  if (kind != RegistryKind::Moe) return {};
  if (config.num_experts && *config.num_experts > 0) return {};
  return fail(ErrorKind::Unsupported,
              cat(model_id, ": MoE family requires model.num_experts > 0 in bundle config"));
}

FamilyFlags family_flags(std::string_view model_id, const ModelConfig& config) {
  FamilyFlags flags;
  flags.is_gemma4 = contains(model_id, "gemma-4");
  // Gemma-4 forces GELU whatever hidden_act says.
  flags.use_gelu = contains(ascii_lower(config.hidden_act.value_or("")), "gelu") || flags.is_gemma4;
  // Any id containing "gemma" scales embeddings by sqrt(hidden_size), e.g. 2304 gives 48. The (1 +
  // w) norm applies only to Gemma ids other than Gemma-4.
  flags.embed_scale =
      contains(model_id, "gemma") ? std::sqrt(static_cast<float>(config.hidden_size)) : 1.0f;
  flags.gemma_norm = contains(model_id, "gemma") && !flags.is_gemma4;
  if (flags.is_gemma4) flags.logit_softcap = 30.0f;
  return flags;
}

}  // namespace vemo::family
