/*
 * Tests the per-family helpers that correct or check a ModelConfig by model id. They cover the
 * rope-base correction, the Gemma-4 fill of missing fields and its requirements, the
 * linear-attention and expert-count requirements, and the family flags. Failing checks return an
 * Unsupported error whose message starts with the id. Float results are compared by bit pattern,
 * so NaN must come back as NaN and the square-root scale must be exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "family/family.h"
#include "registry/registry.h"

namespace vemo {
namespace {

// The float's raw bits, copied with memcpy. Comparing these makes a NaN equal to itself, which a
// float EXPECT_EQ would reject.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Only the "qwen3" ids get the correction, after lowering the id; "qwen3.5" ids are not affected.
// A base within less than 0.5 of 10000 (10000.4, 9999.6) becomes 1000000, while 10000.5 and 500000
// are kept. A NaN base passes through unchanged.
TEST(EffectiveRopeTheta, CorrectsOnlyTheGenericBaseOfOneFamily) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* id;
    float theta;
    float expected;
  };
  const Case cases[] = {
      {"qwen/qwen3-0.6b", 10000.0f, 1000000.0f},
      {"qwen/qwen3-0.6b", 10000.4f, 1000000.0f},
      {"qwen/qwen3-0.6b", 9999.6f, 1000000.0f},
      {"qwen/qwen3-0.6b", 10000.5f, 10000.5f},
      {"qwen/qwen3-0.6b", 500000.0f, 500000.0f},
      {"QWEN/Qwen3-1.7B", 10000.0f, 1000000.0f},  // the id is lowered first
      {"qwen/qwen3.5-2b", 10000.0f, 10000.0f},
      {"QWEN/QWEN3.5-2B", 10000.0f, 10000.0f},
      {"gemma/gemma-3-1b-it", 10000.0f, 10000.0f},
      {"qwen/qwen3-0.6b", nan, nan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(family::effective_rope_theta(c.id, c.theta)), bits(c.expected))
        << c.id << " " << c.theta;
  }
}

// Sets only the width, ten layers and the head count, leaving every other field for the fill to
// supply or reject.
ModelConfig gemma_config(std::uint64_t hidden, std::uint64_t heads) {
  ModelConfig c;
  c.hidden_size = hidden;
  c.num_layers = 10;
  c.num_attention_heads = heads;
  return c;
}

// Width 1024 takes the fixed sizes: head_dim 256, global_head_dim 512 and 20 shared KV layers.
// Width 1023 instead divides by the heads, 1023 / 8 = 127, for both head sizes, and leaves the
// shared-layer count unset. The layer types, window and factor get defaults either way.
TEST(Gemma4Fill, DefaultsForLargeAndSmallWidths) {
  ModelConfig big = gemma_config(1024, 8);
  ASSERT_TRUE(family::apply_gemma4_fill("gemma/gemma-4-e2b-it", big).has_value());
  EXPECT_EQ(big.layer_types, session::default_gemma4_layer_types(10));
  EXPECT_EQ(big.sliding_window, 512u);
  EXPECT_EQ(big.partial_rotary_factor, 0.25f);
  EXPECT_EQ(big.head_dim, 256u);
  EXPECT_EQ(big.global_head_dim, 512u);
  EXPECT_EQ(big.num_kv_shared_layers, 20u);

  ModelConfig small = gemma_config(1023, 8);
  ASSERT_TRUE(family::apply_gemma4_fill("gemma/gemma-4-e2b-it", small).has_value());
  EXPECT_EQ(small.head_dim, 127u);
  EXPECT_EQ(small.global_head_dim, 127u);
  EXPECT_FALSE(small.num_kv_shared_layers.has_value());
}

// A present value is kept unless it is zero. A zero sliding_window or head_dim is filled (to 512
// and 256), but a present zero num_kv_shared_layers stays. layer_types is kept only when its
// length equals num_layers.
TEST(Gemma4Fill, PresentValuesStayAndZerosAreFilled) {
  ModelConfig c = gemma_config(2048, 8);
  c.layer_types = std::vector<std::string>(10, "x");
  c.sliding_window = 0;
  c.partial_rotary_factor = 1.0f;
  c.head_dim = 0;
  c.global_head_dim = 64;
  c.num_kv_shared_layers = 0;
  ASSERT_TRUE(family::apply_gemma4_fill("gemma/gemma-4-e4b-it", c).has_value());
  EXPECT_EQ(c.layer_types, std::vector<std::string>(10, "x"));  // right length: kept
  EXPECT_EQ(c.sliding_window, 512u);
  EXPECT_EQ(c.partial_rotary_factor, 1.0f);
  EXPECT_EQ(c.head_dim, 256u);
  EXPECT_EQ(c.global_head_dim, 64u);
  EXPECT_EQ(c.num_kv_shared_layers, 0u);  // a present 0 stays

  ModelConfig wrong_length = gemma_config(512, 4);
  wrong_length.layer_types = std::vector<std::string>(3, "x");
  wrong_length.sliding_window = 128;
  wrong_length.head_dim = 16;
  ASSERT_TRUE(family::apply_gemma4_fill("gemma/gemma-4-e2b-it", wrong_length).has_value());
  EXPECT_EQ(wrong_length.layer_types, session::default_gemma4_layer_types(10));
  EXPECT_EQ(wrong_length.sliding_window, 128u);
  EXPECT_EQ(wrong_length.head_dim, 16u);
  // With no global_head_dim given, it follows the present head_dim of 16.
  EXPECT_EQ(wrong_length.global_head_dim, 16u);
}

// partial_rotary_factor must lie in (0, 1] and not be NaN. head_dim is refused when the derived
// value is zero, which happens with zero heads or a width below the head count. The factor is
// checked first, so a config failing both reports only the factor.
TEST(Gemma4Fill, RequirementsByMessage) {
  const std::string tail = " required after Gemma-4 architecture fill (re-quantize with current "
                           "model config_from_hf)";
  struct Case {
    const char* label;
    ModelConfig config;
    const char* key;  // null: passes
  };
  auto with_prf = [](float prf) {
    ModelConfig c = gemma_config(1024, 8);
    c.partial_rotary_factor = prf;
    return c;
  };
  ModelConfig no_heads = gemma_config(512, 0);
  ModelConfig narrow = gemma_config(4, 8);  // 4 / 8 = 0
  ModelConfig nan_and_no_head = gemma_config(512, 0);
  nan_and_no_head.partial_rotary_factor = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"factor 1", with_prf(1.0f), nullptr},
      {"factor 0", with_prf(0.0f), "partial_rotary_factor"},
      {"factor 1.5", with_prf(1.5f), "partial_rotary_factor"},
      {"factor -0.25", with_prf(-0.25f), "partial_rotary_factor"},
      {"factor NaN", with_prf(std::numeric_limits<float>::quiet_NaN()), "partial_rotary_factor"},
      {"no heads below 1024", no_heads, "head_dim"},
      {"width below head count", narrow, "head_dim"},
      {"factor checked first", nan_and_no_head, "partial_rotary_factor"},
  };
  for (const auto& c : cases) {
    ModelConfig config = c.config;
    auto st = family::apply_gemma4_fill("gemma/gemma-4-e2b-it", config);
    if (c.key == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.label;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().kind, ErrorKind::Unsupported) << c.label;
    // Messages are built as id + ": model." + key + tail.
    EXPECT_EQ(st.error().message, std::string("gemma/gemma-4-e2b-it: model.") + c.key + tail)
        << c.label;
  }
}

// The "qwen3.5" and "bonsai" ids need layer_types containing a linear-attention layer. Matching
// ignores case, and "gated_Delta" also counts. Only full attention, an empty list or no list fails
// with the id-prefixed message. Ids outside those families pass with any types, including none.
TEST(DeltaNetRequirement, NeedsALinearAttentionLayer) {
  const std::string message =
      ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only bundles "
      "are unsupported until DeltaNet lands)";
  struct Case {
    const char* id;
    std::optional<std::vector<std::string>> types;
    bool ok;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"qwen/qwen3.5-0.8b", V{"full_attention", "LINEAR_ATTENTION"}, true},
      {"qwen/qwen3.5-2b", V{"gated_Delta"}, true},
      {"bonsai/bonsai-27b", V{"linear_attention"}, true},
      {"qwen/qwen3.5-0.8b", V{"full_attention", "full_attention"}, false},
      {"qwen/qwen3.5-0.8b", std::nullopt, false},
      {"bonsai/bonsai-27b", V{}, false},
      {"qwen/qwen3-0.6b", std::nullopt, true},
      {"lfm/lfm2-1.2b", V{"conv"}, true},
  };
  for (const auto& c : cases) {
    ModelConfig config;
    config.layer_types = c.types;
    auto st = family::check_delta_net_layers(c.id, config);
    ASSERT_EQ(st.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, ErrorKind::Unsupported);
      EXPECT_EQ(st.error().message, c.id + message);
    }
  }
}

// The kind comes from the caller, not from a lookup. A Moe kind needs num_experts present and
// above zero, so unset and 0 both fail. A Text kind passes with no count at all.
TEST(ExpertRequirement, OnlyForMoeRows) {
  struct Case {
    const char* id;
    RegistryKind kind;
    std::optional<std::uint64_t> experts;
    bool ok;
  };
  const Case cases[] = {
      {"lfm/lfm2-8b-a1b", RegistryKind::Moe, std::nullopt, false},
      {"lfm/lfm2-8b-a1b", RegistryKind::Moe, 0, false},
      {"inkling/inkling-small", RegistryKind::Moe, 4, true},
      {"lfm/lfm2-1.2b", RegistryKind::Text, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ModelConfig config;
    config.num_experts = c.experts;
    auto st = family::check_experts(c.id, c.kind, config);
    ASSERT_EQ(st.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, ErrorKind::Unsupported);
      EXPECT_EQ(st.error().message,
                std::string(c.id) + ": MoE family requires model.num_experts > 0 in bundle config");
    }
  }
}

// The "gemma-3" id sets gemma_norm and an embed_scale of sqrt(hidden_size), with gelu only when
// the activation names it. The "gemma-4" id sets is_gemma4, gelu even for "silu", a softcap of 30
// and no gemma_norm. Other ids keep scale 1 and follow the activation case-insensitively ("GELU"
// yes, "SiLU" no).
TEST(FamilyFlags, ByIdAndActivation) {
  struct Case {
    const char* id;
    std::uint64_t hidden;
    std::optional<std::string> act;
    bool is_gemma4, use_gelu, gemma_norm;
    float embed_scale;
    std::optional<float> softcap;
  };
  const Case cases[] = {
      {"gemma/gemma-3-1b-it", 1152, std::nullopt, false, false, true, std::sqrt(1152.0f),
       std::nullopt},
      {"gemma/gemma-3-1b-it", 1152, "gelu_pytorch_tanh", false, true, true, std::sqrt(1152.0f),
       std::nullopt},
      {"gemma/gemma-4-e2b-it", 1536, "silu", true, true, false, std::sqrt(1536.0f), 30.0f},
      {"lfm/lfm2-1.2b", 2048, "SiLU", false, false, false, 1.0f, std::nullopt},
      {"lfm/lfm2-1.2b", 2048, "GELU", false, true, false, 1.0f, std::nullopt},
      {"qwen/qwen3-0.6b", 1024, std::nullopt, false, false, false, 1.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelConfig config;
    config.hidden_size = c.hidden;
    config.hidden_act = c.act;
    const auto f = family::family_flags(c.id, config);
    EXPECT_EQ(f.is_gemma4, c.is_gemma4) << c.id;
    EXPECT_EQ(f.use_gelu, c.use_gelu) << c.id;
    EXPECT_EQ(f.gemma_norm, c.gemma_norm) << c.id;
    EXPECT_EQ(bits(f.embed_scale), bits(c.embed_scale)) << c.id;
    EXPECT_EQ(f.logit_softcap, c.softcap) << c.id;
  }
  // The scale is the single-precision root: sqrt(1152) = 33.941...
  EXPECT_NEAR(family::family_flags("gemma/gemma-3-1b-it", [] {
                ModelConfig c;
                c.hidden_size = 1152;
                return c;
              }()).embed_scale,
              33.941, 1e-3);
}

}  // namespace
}  // namespace vemo
