/*
 * Holds the fixed table of model ids a session can be built for, each with its kind. It also
 * offers a lookup by exact id and a generator of default attention types for Gemma-4 layers. The
 * lookup returns a pointer into this static table, so the pointer and the id it views stay valid
 * for the whole program.
 */
#include "registry/registry.h"

namespace vemo::session {

const std::array<RegistryEntry, 28> MODEL_REGISTRY = {{
    {"qwen/qwen3-0.6b", RegistryKind::Text},
    {"qwen/qwen3-1.7b", RegistryKind::Text},
    {"qwen/qwen3.5-0.8b", RegistryKind::Text},
    {"qwen/qwen3.5-2b", RegistryKind::Text},
    {"gemma/gemma-3-270m-it", RegistryKind::Text},
    {"gemma/gemma-3-1b-it", RegistryKind::Text},
    {"gemma/gemma-3n-e2b-it", RegistryKind::Multimodal},
    {"gemma/gemma-3n-e4b-it", RegistryKind::Multimodal},
    {"gemma/gemma-4-e2b-it", RegistryKind::Multimodal},
    {"gemma/gemma-4-e4b-it", RegistryKind::Multimodal},
    {"lfm/lfm2-350m", RegistryKind::Text},
    {"lfm/lfm2-700m", RegistryKind::Text},
    {"lfm/lfm2-1.2b", RegistryKind::Text},
    {"lfm/lfm2-2.6b", RegistryKind::Text},
    {"lfm/lfm2-8b-a1b", RegistryKind::Moe},
    {"lfm/lfm2-vl-450m", RegistryKind::Multimodal},
    {"lfm/lfm2.5-350m", RegistryKind::Text},
    {"lfm/lfm2.5-1.2b-instruct", RegistryKind::Text},
    {"lfm/lfm2.5-1.2b-thinking", RegistryKind::Text},
    {"lfm/lfm2.5-2.6b", RegistryKind::Text},
    {"lfm/lfm2.5-vl-1.6b", RegistryKind::Multimodal},
    {"nanbeige/nanbeige4.2-3b", RegistryKind::Text},
    {"bonsai/bonsai-27b", RegistryKind::Text},
    {"inkling/inkling-small", RegistryKind::Moe},
    {"openvla/openvla-7b", RegistryKind::Vla},
    {"openpi/openpi-pi0-3b", RegistryKind::Vla},
    {"openpi/openpi-pi0.5-3b", RegistryKind::Vla},
    {"lingbot/lingbot-vla-v2-6b", RegistryKind::Vla},
}};

// A linear scan over the rows. Ids are compared whole, so a prefix or a different letter case
// finds nothing and returns null.
const RegistryEntry* find_model(std::string_view id) {
  for (const auto& row : MODEL_REGISTRY) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Example: n = 10 gives sliding for layers 0 to 3, full for layer 4, sliding for layers 5 to 8 and
// full for layer 9. n = 0 gives an empty vector.
std::vector<std::string> default_gemma4_layer_types(std::uint64_t n) {
  std::vector<std::string> types;
  types.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    types.emplace_back((i + 1) % 5 == 0 ? "full_attention" : "sliding_attention");
  }
  return types;
}

}  // namespace vemo::session
