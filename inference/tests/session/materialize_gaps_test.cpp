// Cases of the weight tree and the session build that a changed engine could
// otherwise get wrong unnoticed: the first of two present alias names wins for
// the model-level optional tensors, the per-layer norms land in their own
// fields, the per-layer-embedding checks come in order, the Gemma-4 fill of a
// present zero, and a router of length 0.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/tiny_bundles.h"
#include "session/weights.h"

namespace vemo {
namespace {

using test::materialize;
using test::TinyBundle;
using test::vals;

// Two names of one list, both present with different values: the earlier name
// of the list is taken.
TEST(MaterializeGaps, FirstAliasWinsForModelLevelOptionalTensors) {
  const std::string m = "model.";
  const std::string lm = "model.language_model.";
  struct Case {
    const char* label;
    bool gemma;  // on the per-layer-embedding bundle
    std::string first, second;
    std::size_t len;
    std::function<std::vector<float>(const ModelWeights&)> read;
  };
  const std::vector<Case> cases = {
      {"projector", false, "mm_projector.weight", "vision_projector.weight", 6,
       [](const ModelWeights& w) { return vals(*w.projector); }},
      {"action head", false, "action_head.weight", "model.action_head.weight", 5,
       [](const ModelWeights& w) { return vals(*w.action_head); }},
      {"per-layer table", true, m + "embed_tokens_per_layer.weight",
       lm + "embed_tokens_per_layer.weight", 24,
       [](const ModelWeights& w) { return *w.ple_model->embed; }},
      {"per-layer projection", true, m + "per_layer_model_projection.weight",
       lm + "per_layer_model_projection.weight", 48,
       [](const ModelWeights& w) { return vals(w.ple_model->proj); }},
      {"per-layer projection norm", true, m + "per_layer_projection_norm.weight",
       lm + "per_layer_projection_norm.weight", 2,
       [](const ModelWeights& w) { return w.ple_model->proj_norm; }},
  };
  for (const auto& c : cases) {
    // The later name gets the lower values.
    TinyBundle tb = c.gemma ? test::gemma4() : test::neutral_attention();
    tb.t(c.second, c.len).t(c.first, c.len);
    ASSERT_NE(tb.values(c.first), tb.values(c.second));
    auto w = materialize(tb, c.gemma ? "gemma/gemma-4-e2b-it" : "lfm/lfm2-1.2b");
    ASSERT_TRUE(w.has_value()) << c.label << ": " << w.error().fmt();
    EXPECT_EQ(c.read(*w), tb.values(c.first)) << c.label;
  }
}

TEST(MaterializeGaps, EachAttentionNormFromItsOwnTensor) {
  TinyBundle tb = test::gemma4();
  const std::string l = "model.language_model.layers.1.self_attn.";
  tb.t(l + "v_norm.weight", 4);
  auto w = materialize(tb, "gemma/gemma-4-e2b-it");
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const auto& a = std::get<LayerOp::Attention>(w->layers[1].op);
  ASSERT_TRUE(a.q_norm && a.k_norm && a.v_norm);
  EXPECT_EQ(*a.q_norm, tb.values(l + "q_norm.weight"));
  EXPECT_EQ(*a.k_norm, tb.values(l + "k_norm.weight"));
  EXPECT_EQ(*a.v_norm, tb.values(l + "v_norm.weight"));
}

TEST(MaterializeGaps, LayerEmbeddingGateCheckedBeforeItsPostNorm) {
  const std::string l = "model.language_model.layers.0.";
  for (const char* projection : {"per_layer_input_gate.weight", "per_layer_projection.weight"}) {
    TinyBundle tb = test::gemma4();
    tb.t(l + projection, 8).t(l + "post_per_layer_input_norm.weight", 4);
    auto w = materialize(tb, "gemma/gemma-4-e2b-it");
    ASSERT_FALSE(w.has_value()) << projection;
    EXPECT_EQ(w.error().kind, ErrorKind::ShapeMismatch) << projection;
    EXPECT_EQ(w.error().message, "layer 0 PLE gate/proj shape mismatch (d=2, hidden=8)")
        << projection;
  }
}

TEST(MaterializeGaps, RouterOfLengthZeroFailsTheLengthTest) {
  TinyBundle tb = test::every_kind();
  tb.t("blk.0.ffn_gate_inp.weight", 0);
  auto w = materialize(tb, "lfm/lfm2-8b-a1b", [](ModelConfig& c) { c.num_experts = 2; });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(w.error().message, "layer 0 MoE router len 0 != num_experts*hidden 2*8");
}

// Below hidden size 1024 a present head_dim stays, and a present global size of
// 0 is filled from it.
TEST(MaterializeGaps, Gemma4FillOfAPresentZeroGlobalHeadSize) {
  const test::LoadRecordGuard guard;
  TinyBundle tb = test::gemma4();  // hidden 8, 2 heads: 8 / 2 = 4 would be the fill
  tb.model["head_dim"] = 16;
  tb.model["global_head_dim"] = 0;
  auto s = test::build_session(tb, "gemma/gemma-4-e2b-it");  // the builder's default id
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_EQ(s->config.head_dim, 16u);
  EXPECT_EQ(s->config.global_head_dim, 16u);
  EXPECT_EQ(s->config.num_kv_shared_layers, 1u) << "the bundle's own count stays";
}

}  // namespace
}  // namespace vemo
