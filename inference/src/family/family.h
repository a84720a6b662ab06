// Family rules: corrections and defaults that a model family applies to a
// bundle's configuration, the checks it makes on it, and the flags the forward
// pass reads. Each rule keys on words inside the registry's model id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bundle/config.h"
#include "error/error.h"
#include "registry/registry.h"

namespace vemo::family {

// Family words are matched after lowering the ASCII letters A-Z only; every
// other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text);

// Older bundles of one family store the generic rotary base 10000 where the
// model uses 1e6: for ids containing "qwen" (ASCII case ignored) but not
// "qwen3.5", a value within 0.5 of 10000 becomes 1000000. Anything else, NaN
// included, is returned unchanged.
float effective_rope_theta(std::string_view model_id, float rope_theta);

// Completes a Gemma-4 configuration (layer types, sliding window, rotary
// fraction, head sizes, key/value sharing) and requires the rotary fraction in
// (0, 1] and a nonzero head_dim. Callers apply it only to ids containing
// "gemma-4". Every layer needs tensors of its own, so a bundle of `tensors`
// tensors can never load more than that many layers: a default layer-type list
// is cut after tensors + 1 entries (that bundle fails to load at a layer
// before the cut), which keeps the list holdable whatever num_layers says.
// Errors: Unsupported.
Status apply_gemma4_fill(std::string_view model_id, ModelConfig& config,
                         std::uint64_t tensors = UINT64_MAX);

// Ids containing "qwen3.5" or "bonsai" need at least one Gated DeltaNet layer
// in layer_types. Errors: Unsupported.
Status check_delta_net_layers(std::string_view model_id, const ModelConfig& config);

// Registry rows of kind Moe need num_experts > 0. Errors: Unsupported.
Status check_experts(std::string_view model_id, RegistryKind kind, const ModelConfig& config);

struct FamilyFlags {
  bool is_gemma4 = false;   // id contains "gemma-4"
  bool use_gelu = false;    // GELU gate instead of SiLU in the feed-forward block
  float embed_scale = 1.0f; // factor on embedding rows
  bool gemma_norm = false;  // RMS norms scale by (1 + w)
  std::optional<float> logit_softcap;
};

FamilyFlags family_flags(std::string_view model_id, const ModelConfig& config);

}  // namespace vemo::family
