// The built-in model registry: the model ids a session can be built for, and the
// kind of each. The family rules key on words inside these ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// Only Moe changes behaviour (it requires experts in the bundle).
enum class RegistryKind : std::uint8_t { Text = 0, Moe = 1, Multimodal = 2, Vla = 3 };

struct RegistryEntry {
  std::string_view id;
  RegistryKind kind;
};

namespace session {

extern const std::array<RegistryEntry, 28> MODEL_REGISTRY;

// The row whose id equals `id` byte for byte, or null.
const RegistryEntry* find_model(std::string_view id);

// n layer types: "full_attention" for every fifth layer (4, 9, ...), else
// "sliding_attention".
std::vector<std::string> default_gemma4_layer_types(std::uint64_t n);

}  // namespace session
}  // namespace vemo
