// The built-in registry: every row in order with its kind, the exact lookup,
// and the default Gemma-4 layer types.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <iterator>
#include <utility>

namespace vemo {
namespace {

// Pins single positions and the numeric value of Vla. Code that indexes the registry, or stores
// the kind as a number, depends on these.
TEST(Registry, RowsInOrderWithTheirKinds) {
  const auto& r = session::MODEL_REGISTRY;
  EXPECT_EQ(r.front().id, "qwen/qwen3-0.6b");
  EXPECT_EQ(r[8].id, "gemma/gemma-4-e2b-it");
  EXPECT_EQ(r[8].kind, RegistryKind::Multimodal);
  EXPECT_EQ(r[14].id, "lfm/lfm2-8b-a1b");
  EXPECT_EQ(r[14].kind, RegistryKind::Moe);
  EXPECT_EQ(r[23].id, "inkling/inkling-small");
  EXPECT_EQ(r[23].kind, RegistryKind::Moe);
  EXPECT_EQ(r[24].kind, RegistryKind::Vla);
  EXPECT_EQ(r.back().id, "lingbot/lingbot-vla-v2-6b");
  EXPECT_EQ(static_cast<int>(RegistryKind::Vla), 3);
  int moe = 0;
  // Exactly two rows are Moe, the only kind that check_experts requires num_experts for.
  for (const auto& row : r) moe += row.kind == RegistryKind::Moe;
  EXPECT_EQ(moe, 2);
}

// The full table in order. find_model must return the address of the registry row itself, so
// callers may compare row pointers. The enum values Text 0, Moe 1 and Multimodal 2 are fixed too.
TEST(Registry, EveryRowExactly) {
  using K = RegistryKind;
  const std::pair<const char*, RegistryKind> rows[] = {
      {"qwen/qwen3-0.6b", K::Text},
      {"qwen/qwen3-1.7b", K::Text},
      {"qwen/qwen3.5-0.8b", K::Text},
      {"qwen/qwen3.5-2b", K::Text},
      {"gemma/gemma-3-270m-it", K::Text},
      {"gemma/gemma-3-1b-it", K::Text},
      {"gemma/gemma-3n-e2b-it", K::Multimodal},
      {"gemma/gemma-3n-e4b-it", K::Multimodal},
      {"gemma/gemma-4-e2b-it", K::Multimodal},
      {"gemma/gemma-4-e4b-it", K::Multimodal},
      {"lfm/lfm2-350m", K::Text},
      {"lfm/lfm2-700m", K::Text},
      {"lfm/lfm2-1.2b", K::Text},
      {"lfm/lfm2-2.6b", K::Text},
      {"lfm/lfm2-8b-a1b", K::Moe},
      {"lfm/lfm2-vl-450m", K::Multimodal},
      {"lfm/lfm2.5-350m", K::Text},
      {"lfm/lfm2.5-1.2b-instruct", K::Text},
      {"lfm/lfm2.5-1.2b-thinking", K::Text},
      {"lfm/lfm2.5-2.6b", K::Text},
      {"lfm/lfm2.5-vl-1.6b", K::Multimodal},
      {"nanbeige/nanbeige4.2-3b", K::Text},
      {"bonsai/bonsai-27b", K::Text},
      {"inkling/inkling-small", K::Moe},
      {"openvla/openvla-7b", K::Vla},
      {"openpi/openpi-pi0-3b", K::Vla},
      {"openpi/openpi-pi0.5-3b", K::Vla},
      {"lingbot/lingbot-vla-v2-6b", K::Vla},
  };
  ASSERT_EQ(session::MODEL_REGISTRY.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(session::MODEL_REGISTRY[i].id, rows[i].first) << i;
    EXPECT_EQ(session::MODEL_REGISTRY[i].kind, rows[i].second) << rows[i].first;
    EXPECT_EQ(session::find_model(rows[i].first), &session::MODEL_REGISTRY[i]) << rows[i].first;
  }
  EXPECT_EQ(static_cast<int>(K::Text), 0);
  EXPECT_EQ(static_cast<int>(K::Moe), 1);
  EXPECT_EQ(static_cast<int>(K::Multimodal), 2);
}

// Matching is exact: a changed case, a trailing space or a prefix finds nothing, and neither does
// the empty id. This differs from the family helpers, which lower the id first.
TEST(Registry, LookupIsExactAndCaseSensitive) {
  const RegistryEntry* row = session::find_model("gemma/gemma-4-e2b-it");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row, &session::MODEL_REGISTRY[8]);
  EXPECT_EQ(session::find_model("Gemma/gemma-4-e2b-it"), nullptr);
  EXPECT_EQ(session::find_model("gemma/gemma-4-e2b-it "), nullptr);
  EXPECT_EQ(session::find_model("gemma/gemma-4"), nullptr);
  EXPECT_EQ(session::find_model(""), nullptr);
}

// Layers 4 and 9 of ten are "full_attention" and the rest are "sliding_attention", so every fifth
// layer is full. A count of zero gives an empty list.
TEST(DefaultGemma4LayerTypes, EveryFifthLayerIsFull) {
  const auto types = session::default_gemma4_layer_types(10);
  ASSERT_EQ(types.size(), 10u);
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i], (i == 4 || i == 9) ? "full_attention" : "sliding_attention") << i;
  }
  EXPECT_TRUE(session::default_gemma4_layer_types(0).empty());
}

}  // namespace
}  // namespace vemo
