/*
 * Exercises session::materialize_with_config, which turns a loaded bundle and a ModelConfig into
 * ModelWeights, plus the layer-type and attention-kind text helpers. Each test builds a small
 * fixture bundle, may drop, resize or break tensors or adjust the configuration, then materialises
 * it. It checks which bundle tensor landed in which field by comparing value runs, and checks
 * sharing by comparing data pointers, since shared parts must hold the very same array. Failure
 * tests compare exact error kinds and message texts, built with missing() and the tensor_names
 * candidate lists. Table-driven tests start every row from a fresh fixture or a fresh copy of the
 * configuration.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "session/weights.h"
#include "session/tiny_bundles.h"
#include "tensor_names/tensor_names.h"

namespace vemo {
namespace {

using test::materialize;
using test::TinyBundle;
using test::vals;

// Joins names with ", " and no trailing separator: {"a", "b"} gives "a, b", a single name comes
// back unchanged, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Rebuilds the text of a failed required lookup, which lists every candidate name in the order
// tried, so missing({"x", "y"}) is "missing tensor (tried x, y)". Tests compare it verbatim, so
// the order of names in each list matters.
std::string missing(const std::vector<std::string>& names) {
  return "missing tensor (tried " + joined(names) + ")";
}

// Type texts are lower-cased byte by byte. A layer without an entry, whether because layer_types
// is unset or because the index runs past the list, reads as full attention.
TEST(LayerTypeStr, LowersAsciiAndDefaultsToFullAttention) {
  ModelConfig c;
  EXPECT_EQ(session::layer_type_str(c, 0), "full_attention");
  // The third entry starts with two non-ASCII bytes that must pass through untouched; only its
  // trailing X is lowered.
  c.layer_types = std::vector<std::string>{"Sliding_ATTENTION", "CONV", "\xC3\x84X"};
  EXPECT_EQ(session::layer_type_str(c, 0), "sliding_attention");
  EXPECT_EQ(session::layer_type_str(c, 1), "conv");
  EXPECT_EQ(session::layer_type_str(c, 2), "\xC3\x84x");  // only A-Z change
  // Index 3 is past the three-entry list, so the default comes back rather than an error.
  EXPECT_EQ(session::layer_type_str(c, 3), "full_attention");
}

TEST(AttnKindStr, DisplayTexts) {
  EXPECT_EQ(attn_kind_str(AttnKind::Sliding), "Sliding");
  EXPECT_EQ(attn_kind_str(AttnKind::Full), "Full");
}

// With the lfm id and tie_word_embeddings unset the head is untied (see the table in the next
// test), so output.weight is read apart from token_embd.weight.
TEST(Materialize, NeutralAttentionBundleSharesThePriorKeyAndValue) {
  const TinyBundle tb = test::neutral_attention();
  auto w = materialize(tb, "lfm/lfm2-1.2b");
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  ASSERT_EQ(w->layers.size(), 2u);
  // get_if yields null unless the layer's op holds the Attention alternative; the ASSERT below
  // stops the test before either pointer is dereferenced.
  const auto* a0 = std::get_if<LayerOp::Attention>(&w->layers[0].op);
  const auto* a1 = std::get_if<LayerOp::Attention>(&w->layers[1].op);
  ASSERT_TRUE(a0 && a1);
  // Comparing whole value runs works because every fixture tensor got its own values, so a tensor
  // read under the wrong name cannot match.
  EXPECT_EQ(vals(a0->q_proj), tb.values("blk.0.attn_q.weight"));
  EXPECT_EQ(vals(*a0->k_proj), tb.values("blk.0.attn_k.weight"));
  EXPECT_EQ(vals(a1->o_proj), tb.values("blk.1.attn_output.weight"));
  // Layer 1 has no key/value tensors: it shares layer 0's arrays.
  EXPECT_EQ(a1->k_proj->data.get(), a0->k_proj->data.get());
  EXPECT_EQ(a1->v_proj->data.get(), a0->v_proj->data.get());
  // The fixture writes plain f32 tensors, so the key projection carries no rotation.
  EXPECT_FALSE(a0->k_proj->rotation.has_value());
  EXPECT_EQ(a0->kind, AttnKind::Full);
  // The short-name fixture has no query, key or value norm tensors; these optional norms stay
  // empty instead of failing the load.
  EXPECT_FALSE(a0->q_norm || a0->k_norm || a0->v_norm);
  EXPECT_EQ(w->layers[1].attn_norm, tb.values("blk.1.attn_norm.weight"));
  EXPECT_EQ(w->layers[1].ffn_norm, tb.values("blk.1.ffn_norm.weight"));
  // Without a pre_feedforward_layernorm probe or per-layer-embedding tensors, none of these
  // optional layer parts is filled.
  EXPECT_FALSE(w->layers[0].attn_post_norm || w->layers[0].ffn_post_norm || w->layers[0].ple);
  const auto* dense = std::get_if<FfnWeights::Dense>(&w->layers[1].ffn);
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(vals(dense->down), tb.values("blk.1.ffn_down.weight"));
  // Untied: the head is its own tensor.
  EXPECT_EQ(vals(w->embedding), tb.values("token_embd.weight"));
  EXPECT_EQ(vals(w->lm_head), tb.values("output.weight"));
  // Untied means separate arrays, not only different contents.
  EXPECT_NE(w->lm_head.data.get(), w->embedding.data.get());
  EXPECT_EQ(w->final_norm, tb.values("output_norm.weight"));
  // The fixture holds no projector, action head or per-layer-embedding model tensors, so all three
  // optional model parts stay empty.
  EXPECT_FALSE(w->projector || w->action_head || w->ple_model);
}

TEST(Materialize, TiedHeadSharesTheEmbeddingArray) {
  // id is passed to materialize_with_config, tie overrides the configuration's flag, and tied is
  // the expected outcome.
  struct Case {
    const char* id;
    std::optional<bool> tie;
    bool tied;
  };
  // Going by these rows, the qwen3-0.6b and gemma-4-e2b-it ids tie the head even when the flag
  // says false. The qwen3.5 and lfm ids follow the flag and stay untied when it is unset, and the
  // upper-case Gemma id with the flag unset stays untied too.
  const Case cases[] = {
      {"qwen/qwen3-0.6b", false, true},       {"qwen/qwen3.5-0.8b", std::nullopt, false},
      {"qwen/qwen3.5-0.8b", true, true},      {"gemma/gemma-4-e2b-it", false, true},
      {"lfm/lfm2-1.2b", std::nullopt, false}, {"lfm/lfm2-1.2b", true, true},
      {"lfm/lfm2-1.2b", false, false},        {"Gemma/GEMMA-4-x", std::nullopt, false},
  };
  // One load serves all rows; each row materialises from its own copy of the configuration, so one
  // row's tie setting cannot carry into the next.
  const TinyBundle tb = test::neutral_attention();
  auto bundle = tb.load();
  ASSERT_TRUE(bundle.has_value());
  for (const auto& c : cases) {
    ModelConfig config = bundle->model;
    config.tie_word_embeddings = c.tie;
    auto w = session::materialize_with_config(*bundle, c.id, config);
    ASSERT_TRUE(w.has_value()) << c.id;
    // Tying is judged by pointer identity: a tied head must reuse the embedding's array rather
    // than hold a copy of it.
    EXPECT_EQ(w->lm_head.data.get() == w->embedding.data.get(), c.tied) << c.id;
    // The value check also catches a head that is tied by pointer but was resolved from the wrong
    // tensor.
    EXPECT_EQ(vals(w->lm_head), tb.values(c.tied ? "token_embd.weight" : "output.weight")) << c.id;
  }
}

// The untied head's candidates are output.weight, lm_head.weight and then the long embedding
// names, but not token_embd.weight. So dropping output.weight fails even though the embedding
// exists under its short name.
TEST(Materialize, UntiedHeadWithOnlyTheShortEmbeddingNameFails) {
  TinyBundle tb = test::neutral_attention();
  tb.erase("output.weight");
  auto w = materialize(tb, "lfm/lfm2-1.2b");
  ASSERT_FALSE(w.has_value());
  // A lookup that finds no candidate surfaces as a Format error, while a tensor that is found but
  // fails to decode keeps its own kind, as the failure table shows.
  EXPECT_EQ(w.error().kind, ErrorKind::Format);
  EXPECT_EQ(w.error().message,
            missing({"output.weight", "lm_head.weight", "model.embed_tokens.weight",
                     "model.language_model.embed_tokens.weight",
                     "language_model.model.embed_tokens.weight", "model.model.embed_tokens.weight"}));
}

// Both requests hand out the bundle's own read-only array of the raw tensor, so
// an untied head found under the embedding's name costs no second copy either.
TEST(Materialize, HeadFoundUnderAnEmbeddingNameSharesTheBundleArray) {
  // delta_net keeps its embedding under model.embed_tokens.weight, the third head candidate, so
  // with lm_head.weight erased the head lookup lands on the embedding tensor.
  TinyBundle tb = test::delta_net();
  tb.erase("lm_head.weight");
  auto bundle = tb.load();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().fmt();
  // With the qwen3.5 id and tie unset the head is untied, so this goes through the head lookup,
  // not the tie path.
  auto w = session::materialize_with_config(*bundle, "qwen/qwen3.5-0.8b", bundle->model);
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_EQ(vals(w->lm_head), vals(w->embedding));
  // raw() gives the bundle's stored f32 array for the tensor; it is non-null here because the
  // fixture wrote plain f32 data.
  const TensorData& stored = bundle->tensors.at("model.embed_tokens.weight");
  ASSERT_NE(stored.raw(), nullptr);
  // Both weights point at the bundle's own array, so materialising made no copy for either.
  EXPECT_EQ(w->embedding.data.get(), stored.raw()->data.get());
  EXPECT_EQ(w->lm_head.data.get(), stored.raw()->data.get());
}

// The query projections have 2 heads times widths 2, 4 and 2, so 4, 8 and 4 rows over hidden 8,
// and dividing by the 2 heads gives head widths 2, 4, 2. Width 4 equals global_head_dim and makes
// layer 1 Full although its type text says sliding; width 2 matches head_dim and gives Sliding.
TEST(Materialize, Gemma4BundleByHeadWidthSharingAndPerLayerEmbeddings) {
  const TinyBundle tb = test::gemma4();
  // As the session build fills it: three sliding entries.
  auto w = materialize(tb, "gemma/gemma-4-e2b-it", [](ModelConfig& c) {
    c.layer_types = std::vector<std::string>(3, "sliding_attention");
  });
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const std::string p = "model.language_model.layers.";
  const AttnKind kinds[3] = {AttnKind::Sliding, AttnKind::Full, AttnKind::Sliding};
  for (int i = 0; i < 3; ++i) {
    const auto& layer = w->layers[i];
    const std::string l = p + std::to_string(i) + ".";
    const auto* a = std::get_if<LayerOp::Attention>(&layer.op);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, kinds[i]) << i;
    // The probe found pre_feedforward_layernorm: it is the pre-FFN norm and
    // post_attention_layernorm becomes the post-mixer norm.
    EXPECT_EQ(layer.ffn_norm, tb.values(l + "pre_feedforward_layernorm.weight"));
    EXPECT_EQ(*layer.attn_post_norm, tb.values(l + "post_attention_layernorm.weight"));
    EXPECT_EQ(*layer.ffn_post_norm, tb.values(l + "post_feedforward_layernorm.weight"));
    EXPECT_EQ(*a->q_norm, tb.values(l + "self_attn.q_norm.weight"));
    // The fixture has no value-norm tensor, so only the query and key norms are filled.
    EXPECT_FALSE(a->v_norm.has_value());
    // Every gemma4 layer carries its gate, projection and post norm, so each gets per-layer
    // embeddings.
    ASSERT_TRUE(layer.ple.has_value());
    EXPECT_EQ(vals(layer.ple->gate), tb.values(l + "per_layer_input_gate.weight"));
    EXPECT_EQ(layer.ple->post_norm, tb.values(l + "post_per_layer_input_norm.weight"));
  }
  // std::get is safe here because the loop above already asserted that each layer holds Attention.
  const auto& a1 = std::get<LayerOp::Attention>(w->layers[1].op);
  EXPECT_EQ(vals(*a1.k_proj), tb.values(p + "1.self_attn.k_proj.weight"));
  // Layer 2 reads layer 1's cache: no projections, the decoys are not read.
  const auto& a2 = std::get<LayerOp::Attention>(w->layers[2].op);
  // num_kv_shared_layers 1 makes the last of the three layers a consumer, so it gets no key or
  // value projection even though the bundle holds some for it.
  EXPECT_FALSE(a2.k_proj.has_value());
  EXPECT_FALSE(a2.v_proj.has_value());
  ASSERT_TRUE(w->ple_model.has_value());
  // d comes out as 2, the length of per_layer_projection_norm; the table's 24 values are vocab 4
  // times 3 layers times 2.
  EXPECT_EQ(w->ple_model->d, 2u);
  EXPECT_EQ(*w->ple_model->embed, tb.values("model.language_model.embed_tokens_per_layer.weight"));
  EXPECT_EQ(w->ple_model->proj_norm, tb.values("model.language_model.per_layer_projection_norm.weight"));
  // The gemma-4 id ties the head, which this fixture needs because it writes no separate head
  // tensor.
  EXPECT_EQ(w->lm_head.data.get(), w->embedding.data.get());
  EXPECT_EQ(w->final_norm, tb.values("model.language_model.norm.weight"));
}

// conv_moe sets num_experts 2 for the whole model, but layer 1 has no router tensor and gets a
// dense feed-forward. So a missing router is not an error; it selects the dense path.
TEST(Materialize, ConvolutionLayersWithARouterOnlyInLayerZero) {
  const TinyBundle tb = test::conv_moe();
  auto w = materialize(tb, "lfm/lfm2-8b-a1b");
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const auto* c0 = std::get_if<LayerOp::ShortConv>(&w->layers[0].op);
  ASSERT_NE(c0, nullptr);
  // The kernel has 24 values over hidden 8, giving 3 taps.
  EXPECT_EQ(c0->kernel_len, 3u);
  EXPECT_EQ(c0->kernel, tb.values("model.layers.0.conv.conv.weight"));
  EXPECT_EQ(vals(c0->in_proj), tb.values("model.layers.0.conv.in_proj.weight"));
  EXPECT_EQ(w->layers[0].attn_norm, tb.values("model.layers.0.operator_norm.weight"));
  EXPECT_EQ(w->layers[0].ffn_norm, tb.values("model.layers.0.ffn_norm.weight"));
  // The router is found under feed_forward.gate and the experts under block_sparse_moe, with w1,
  // w3 and w2 read as gate, up and down.
  const auto* moe = std::get_if<FfnWeights::Moe>(&w->layers[0].ffn);
  ASSERT_NE(moe, nullptr);
  // top_k is num_experts_per_tok, 2 here. use_sigmoid comes with layer_types being present, as in
  // the expert-settings table below.
  EXPECT_EQ(moe->top_k, 2u);
  EXPECT_TRUE(moe->use_sigmoid);
  EXPECT_EQ(vals(moe->router), tb.values("model.layers.0.feed_forward.gate.weight"));
  ASSERT_EQ(moe->experts.size(), 2u);
  for (int e = 0; e < 2; ++e) {
    const std::string x = "model.layers.0.block_sparse_moe.experts." + std::to_string(e) + ".";
    EXPECT_EQ(vals(moe->experts[e].gate), tb.values(x + "w1.weight"));
    EXPECT_EQ(vals(moe->experts[e].up), tb.values(x + "w3.weight"));
    EXPECT_EQ(vals(moe->experts[e].down), tb.values(x + "w2.weight"));
  }
  const auto* dense = std::get_if<FfnWeights::Dense>(&w->layers[1].ffn);
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(vals(dense->gate), tb.values("model.layers.1.feed_forward.w1.weight"));
  EXPECT_EQ(w->lm_head.data.get(), w->embedding.data.get());  // tie_word_embeddings
}

// Worked sizes: A_log and dt_bias have 2 values, so 2 value heads; in_proj_ba has 32/8 = 4 rows =
// 2*n_v_heads; in_proj_qkvz has 128/8 = 16 rows, split into 2 key heads with width 2 for keys and
// values. conv1d has 48 values over conv_dim 12, giving 4 taps, and out_proj has 32 = hidden 8
// times value width 4.
TEST(Materialize, GatedDeltaNetLayerSizes) {
  const TinyBundle tb = test::delta_net();
  auto w = materialize(tb, "qwen/qwen3.5-0.8b");
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const auto* g = std::get_if<LayerOp::GatedDeltaNet>(&w->layers[0].op);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->n_v_heads, 2u);
  EXPECT_EQ(g->n_k_heads, 2u);
  EXPECT_EQ(g->dk, 2u);
  EXPECT_EQ(g->dv, 2u);
  EXPECT_EQ(g->kernel_len, 4u);
  const std::string p = "model.layers.0.linear_attn.";
  EXPECT_EQ(g->conv1d, tb.values(p + "conv1d.weight"));
  EXPECT_EQ(g->a_log, tb.values(p + "A_log"));
  EXPECT_EQ(g->dt_bias, tb.values(p + "dt_bias"));
  EXPECT_EQ(vals(g->in_proj_ba), tb.values(p + "in_proj_ba.weight"));
  // Without the pre-FFN probe, post_attention_layernorm is the pre-FFN norm.
  EXPECT_FALSE(w->layers[0].attn_post_norm.has_value());
  EXPECT_EQ(w->layers[0].ffn_norm, tb.values("model.layers.0.post_attention_layernorm.weight"));
  // Layer 1 is full_attention by its type text and is read under self_attn names.
  EXPECT_TRUE(std::holds_alternative<LayerOp::Attention>(w->layers[1].op));
  EXPECT_EQ(vals(w->lm_head), tb.values("lm_head.weight"));
}

// Going by these rows, the type text is matched without regard to case. Text with conv gives a
// short convolution even when it also says linear_attention; linear or delta gives Gated DeltaNet
// even with sliding in it; sliding gives sliding attention; any other text, or none, gives full
// attention.
TEST(Materialize, MixerKindFromTypeText) {
  // The enumerators must follow the alternative order of LayerOp's variant, because the check
  // compares op.index() against them.
  enum Mixer { Attention, ShortConv, GatedDeltaNet };
  struct Case {
    std::optional<std::string> type;
    Mixer mixer;
    AttnKind kind;
  };
  const Case cases[] = {
      {std::nullopt, Attention, AttnKind::Full},
      {"full_attention", Attention, AttnKind::Full},
      {"SLIDING_attention", Attention, AttnKind::Sliding},
      {"whatever", Attention, AttnKind::Full},
      {"conv", ShortConv, AttnKind::Full},
      {"Conv_linear_attention", ShortConv, AttnKind::Full},
      {"LINEAR_ATTENTION", GatedDeltaNet, AttnKind::Full},
      {"my_delta_sliding", GatedDeltaNet, AttnKind::Full},
  };
  // every_kind holds the tensors of all three mixers, so whichever mixer the text picks can load.
  auto bundle = test::every_kind().load();
  ASSERT_TRUE(bundle.has_value());
  for (const auto& c : cases) {
    ModelConfig config = bundle->model;
    if (c.type) config.layer_types = std::vector<std::string>{*c.type};
    auto w = session::materialize_with_config(*bundle, "test/model", config);
    ASSERT_TRUE(w.has_value()) << c.type.value_or("(none)") << ": " << w.error().fmt();
    // Comparing the alternative index lets one check cover all three mixers.
    EXPECT_EQ(w->layers[0].op.index(), static_cast<std::size_t>(c.mixer)) << c.type.value_or("");
    if (c.mixer == Attention) {
      EXPECT_EQ(std::get<LayerOp::Attention>(w->layers[0].op).kind, c.kind)
          << c.type.value_or("(none)");
    }
  }
}

// every_kind's attn_q has 64 values, so 8 rows over hidden 8. In these rows the width decides only
// when head_dim and global_head_dim are both set and differ, head_dim is non-zero, heads is
// non-zero and the rows divide by heads. Then width equal to head_dim gives Sliding and equal to
// global gives Full; otherwise the type text decides. For example, 3 heads leave 8/3 inexact, so
// "full_attention" stands.
TEST(Materialize, HeadWidthRuleBeforeTypeText) {
  // Layer 0's q_proj has 8 rows; with 2 heads the width is 4.
  struct Case {
    const char* label;
    std::uint64_t heads;
    std::optional<std::uint64_t> head_dim;
    std::optional<std::uint64_t> global_head_dim;
    const char* type;
    AttnKind kind;
  };
  const Case cases[] = {
      {"width is head_dim", 2, 4, 8, "full_attention", AttnKind::Sliding},
      {"width is global", 2, 2, 4, "sliding_attention", AttnKind::Full},
      {"width matches neither", 2, 3, 5, "sliding_attention", AttnKind::Sliding},
      {"equal dims", 2, 4, 4, "full_attention", AttnKind::Full},
      {"equal dims sliding", 2, 4, 4, "sliding_attention", AttnKind::Sliding},
      {"no head_dim", 2, std::nullopt, 4, "sliding_attention", AttnKind::Sliding},
      {"head_dim 0", 2, 0, 4, "sliding_attention", AttnKind::Sliding},
      {"no global", 2, 4, std::nullopt, "full_attention", AttnKind::Full},
      {"heads 0", 0, 4, 8, "full_attention", AttnKind::Full},
      {"q_dim not a multiple of heads", 3, 2, 8, "full_attention", AttnKind::Full},
      {"one head, width 8 is global", 1, 4, 8, "sliding_attention", AttnKind::Full},
  };
  auto bundle = test::every_kind().load();
  ASSERT_TRUE(bundle.has_value());
  for (const auto& c : cases) {
    ModelConfig config = bundle->model;
    // Each row overrides the head count, both widths and the single layer's type on a fresh copy.
    config.num_attention_heads = c.heads;
    config.head_dim = c.head_dim;
    config.global_head_dim = c.global_head_dim;
    config.layer_types = std::vector<std::string>{c.type};
    auto w = session::materialize_with_config(*bundle, "test/model", config);
    ASSERT_TRUE(w.has_value()) << c.label;
    EXPECT_EQ(std::get<LayerOp::Attention>(w->layers[0].op).kind, c.kind) << c.label;
  }
}

// num_kv_shared_layers counts consumer layers from the end. With 2 layers, 1 strips layer 1's
// projections; 2, or any larger count such as 9, strips both; 0 or unset strips none.
TEST(Materialize, KeyValueConsumersMakeNoLookup) {
  struct Case {
    std::optional<std::uint64_t> shared;
    bool layer0_has_kv;
    bool layer1_has_kv;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {0, true, true}, {1, true, false}, {2, false, false}, {9, false, false},
  };
  const TinyBundle tb = test::neutral_attention();
  auto bundle = tb.load();
  ASSERT_TRUE(bundle.has_value());
  for (const auto& c : cases) {
    ModelConfig config = bundle->model;
    config.num_kv_shared_layers = c.shared;
    auto w = session::materialize_with_config(*bundle, "test/model", config);
    // value_or(99) only labels the unset row in failure output.
    ASSERT_TRUE(w.has_value()) << c.shared.value_or(99);
    const auto& a0 = std::get<LayerOp::Attention>(w->layers[0].op);
    const auto& a1 = std::get<LayerOp::Attention>(w->layers[1].op);
    // Consumers get no key or value projection at all, not a shared one.
    EXPECT_EQ(a0.k_proj.has_value(), c.layer0_has_kv);
    EXPECT_EQ(a0.v_proj.has_value(), c.layer0_has_kv);
    EXPECT_EQ(a1.k_proj.has_value(), c.layer1_has_kv);
    EXPECT_EQ(a1.v_proj.has_value(), c.layer1_has_kv);
  }
  // With every layer a consumer, a bundle without any key or value tensor
  // loads: a lookup there would have found no prior and failed.
  TinyBundle bare = test::neutral_attention();
  bare.erase("blk.0.attn_k.weight").erase("blk.0.attn_v.weight");
  auto w = materialize(bare, "test/model", [](ModelConfig& c) { c.num_kv_shared_layers = 2; });
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_FALSE(std::get<LayerOp::Attention>(w->layers[0].op).k_proj.has_value());
}

// The broken key exists but fails to decode. With layer 0's key as a prior, layer 1 shares it
// instead of failing, whereas the same fault on layer 0 fails (see "undecodable key, no prior").
TEST(Materialize, KeyTensorThatFailsToDecodeFallsBackToThePrior) {
  TinyBundle tb = test::neutral_attention();
  tb.break_tensor("blk.1.attn_k.weight");
  auto w = materialize(tb);
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const auto& a0 = std::get<LayerOp::Attention>(w->layers[0].op);
  const auto& a1 = std::get<LayerOp::Attention>(w->layers[1].op);
  EXPECT_EQ(a1.k_proj->data.get(), a0.k_proj->data.get());
}

// Each layer that has its own projection replaces the prior, so layer 2 takes layer 1's arrays,
// not layer 0's.
TEST(Materialize, PriorIsTheLatestProjectionFound) {
  // Three layers: 0 and 1 have their own keys, 2 falls back to layer 1's.
  TinyBundle tb = test::neutral_attention();
  // Raising num_layers alone would fail on the missing layer-2 tensors. The additions below are
  // sized like the fixture's other layers: 32 is 4 rows by hidden 8 and 128 is 16 by 8.
  tb.model["num_layers"] = 3;
  // Tensors added after the fixture was built get fresh values, so layer 1's key differs from
  // layer 0's and a wrong prior would show.
  tb.t("blk.1.attn_k.weight", 32).t("blk.1.attn_v.weight", 32);
  for (const char* s : {"attn_norm", "ffn_norm"}) tb.t(std::string("blk.2.") + s + ".weight", 8);
  tb.t("blk.2.attn_q.weight", 128).t("blk.2.attn_output.weight", 128);
  tb.t("blk.2.ffn_gate.weight", 128).t("blk.2.ffn_up.weight", 128).t("blk.2.ffn_down.weight", 128);
  auto w = materialize(tb);
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const auto& a1 = std::get<LayerOp::Attention>(w->layers[1].op);
  const auto& a2 = std::get<LayerOp::Attention>(w->layers[2].op);
  EXPECT_EQ(vals(*a1.k_proj), tb.values("blk.1.attn_k.weight"));
  EXPECT_EQ(a2.k_proj->data.get(), a1.k_proj->data.get());
  EXPECT_EQ(a2.v_proj->data.get(), a1.v_proj->data.get());
}

// In these rows a missing or zero expert count keeps the dense feed-forward. With experts, top_k
// is num_experts_per_tok, but 0 or unset becomes 1, and use_sigmoid is set in exactly the rows
// that set layer_types.
TEST(Materialize, ExpertSettingsFromTheConfiguration) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> experts;
    std::optional<std::uint64_t> per_tok;
    bool layer_types;
    bool moe;
    std::uint64_t top_k;
    bool sigmoid;
  };
  const Case cases[] = {
      {"no experts", std::nullopt, 2, true, false, 0, false},
      {"zero experts", 0, 2, true, false, 0, false},
      {"two, top 2, typed", 2, 2, true, true, 2, true},
      {"two, top 0", 2, 0, true, true, 1, true},
      {"two, no top", 2, std::nullopt, false, true, 1, false},
  };
  auto bundle = test::every_kind().load();
  ASSERT_TRUE(bundle.has_value());
  for (const auto& c : cases) {
    ModelConfig config = bundle->model;
    config.num_experts = c.experts;
    config.num_experts_per_tok = c.per_tok;
    // A single full_attention entry keeps the mixer as attention while making layer_types present.
    if (c.layer_types) config.layer_types = std::vector<std::string>{"full_attention"};
    auto w = session::materialize_with_config(*bundle, "test/model", config);
    ASSERT_TRUE(w.has_value()) << c.label;
    const auto* moe = std::get_if<FfnWeights::Moe>(&w->layers[0].ffn);
    // A mismatch stops the row here; the guarded block below reads fields only when a Moe is
    // present.
    ASSERT_EQ(moe != nullptr, c.moe) << c.label;
    if (moe) {
      EXPECT_EQ(moe->top_k, c.top_k) << c.label;
      EXPECT_EQ(moe->use_sigmoid, c.sigmoid) << c.label;
    }
  }
}

// The replaced kernel holds 32 values, and 32 / hidden 8 = 4 taps; conv_l_cache 7 plays no part
// while the tensor is non-empty.
TEST(Materialize, ConvKernelLengthFromTheTensor) {
  // 4*hidden values give 4 taps whatever conv_l_cache says.
  TinyBundle tb = test::every_kind();
  // t() on an existing name replaces that tensor's values.
  tb.t("blk.0.conv_kernel.weight", 8 * 4);
  auto w = materialize(tb, "test/model", [](ModelConfig& c) {
    c.layer_types = std::vector<std::string>{"conv"};
    c.conv_l_cache = 7;
  });
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_EQ(std::get<LayerOp::ShortConv>(w->layers[0].op).kernel_len, 4u);
}

// The projector and action head are found under multi_modal_projector.weight and
// policy.action_out.weight. The per-layer-embedding model needs all three of its tensors, so with
// the projection norm absent it is left out rather than failing.
TEST(Materialize, OptionalModelTensors) {
  TinyBundle tb = test::neutral_attention();
  tb.t("multi_modal_projector.weight", 6).t("policy.action_out.weight", 5);
  // Two of the three per-layer-embedding model tensors: no PLE model, no error.
  tb.t("model.embed_tokens_per_layer.weight", 8).t("model.per_layer_model_projection.weight", 32);
  auto w = materialize(tb);
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_EQ(vals(*w->projector), tb.values("multi_modal_projector.weight"));
  EXPECT_EQ(vals(*w->action_head), tb.values("policy.action_out.weight"));
  EXPECT_FALSE(w->ple_model.has_value());
}

// Each broken name is one the optional lookups try. Because decoding fails rather than the name
// being absent, this shows the failure is dropped whatever its kind.
TEST(Materialize, OptionalLookupsDropErrorsOfAnyKind) {
  // Each of these tensors exists but fails to decode (a shape error, not a
  // missing name): the part is absent and the load goes on.
  TinyBundle tb = test::every_kind();
  for (const char* name :
       {"blk.0.ffn_gate_inp.weight", "blk.0.attn_q_norm.weight", "blk.0.attn_post_norm.weight",
        "blk.0.ffn_post_norm.weight", "blk.0.ple_gate.weight", "mm_projector.weight",
        "action_head.weight", "model.embed_tokens_per_layer.weight"}) {
    tb.break_tensor(name);
  }
  tb.t("model.layers.0.pre_feedforward_layernorm.weight", 8);  // the probe finds it
  // These supply every other piece of the layer's and the model's per-layer embeddings, so the
  // broken gate and the broken table are the only reasons those parts end up absent.
  tb.t("blk.0.ple_proj.weight", 16).t("blk.0.ple_post_norm.weight", 8);
  tb.t("model.per_layer_model_projection.weight", 16).t("model.per_layer_projection_norm.weight", 2);
  auto w = materialize(tb, "test/model", [](ModelConfig& c) { c.num_experts = 2; });
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  const LayerWeights& layer = w->layers[0];
  // num_experts 2 would select Moe, so a Dense result shows the broken router was treated as
  // missing.
  EXPECT_TRUE(std::holds_alternative<FfnWeights::Dense>(layer.ffn));
  EXPECT_FALSE(std::get<LayerOp::Attention>(layer.op).q_norm.has_value());
  // The probe tensor becomes the pre-FFN norm. The post-mixer and post-FFN lookups it enables meet
  // only broken tensors and stay empty.
  EXPECT_EQ(layer.ffn_norm, tb.values("model.layers.0.pre_feedforward_layernorm.weight"));
  EXPECT_FALSE(layer.attn_post_norm.has_value());
  EXPECT_FALSE(layer.ffn_post_norm.has_value());
  EXPECT_FALSE(layer.ple.has_value());
  EXPECT_FALSE(w->projector.has_value());
  EXPECT_FALSE(w->action_head.has_value());
  EXPECT_FALSE(w->ple_model.has_value());
}

// One expected failure per row. edit is always called, so it must be set, with a no-op where the
// bundle stays as built; an empty adjust leaves the configuration untouched because materialize
// skips it.
struct FailCase {
  const char* label;
  std::function<void(TinyBundle&)> edit;
  std::function<void(ModelConfig&)> adjust;
  ErrorKind kind;
  std::string message;
};

// Makes the configuration describe one layer of the given type, matching every_kind's single
// layer.
void as_type(ModelConfig& c, const char* type) {
  c.layer_types = std::vector<std::string>{type};
}

// Each row starts from a fresh every_kind bundle: one layer, hidden 8, no layer_types so
// attention, and a dense feed-forward unless experts are set. Each row expects one exact kind and
// message.
TEST(Materialize, FailuresByMessage) {
  using namespace tensor_names;
  // The edit for rows whose fault lies only in the configuration.
  const auto none = [](TinyBundle&) {};
  // conv and delta pick the mixer whose tensors a row breaks; attention rows leave layer_types
  // unset.
  const auto conv = [](ModelConfig& c) { as_type(c, "conv"); };
  const auto delta = [](ModelConfig& c) { as_type(c, "linear_attention"); };
  // Makes every_kind's 16-value router, 2 experts times hidden 8, and its two experts into an MoE
  // feed-forward.
  const auto experts = [](ModelConfig& c) { c.num_experts = 2; };
  // With an empty kernel the tap count in the message comes from conv_l_cache: 3 when unset, 1
  // when set to 0 and 6 when set to 6. In the overflow row, 2^62 experts times hidden 8 does not
  // fit in 64 bits, yet the 16-value router is still rejected and the message reports both
  // factors.
  const std::string p = "blk.0.";
  // A failed key or value lookup with no prior to share wraps the lookup's own error, kind prefix
  // included, in parentheses. Other required lookups pass a decode failure through unwrapped, so
  // the undecodable query row expects ShapeMismatch.
  const std::string k_error = "format: " + missing(attn_k_names(0));
  // Worked numbers: a 12-value query gives no whole row count over hidden 8; conv in_proj needs
  // 3*8*8 = 192 values and out_proj 64. A_log 2 against dt_bias 3 disagree, and both empty is
  // rejected too. in_proj_ba of 48 gives 6 rows against 2*2; qkvz of 48 gives 6 rows, not a
  // multiple of 4, and 96 gives 12 rows that fit no head split. conv1d of 50 does not divide by
  // 12, and out_proj needs 8*4 = 32.
  const std::vector<FailCase> cases = {
      {"no input norm", [&](TinyBundle& b) { b.erase(p + "attn_norm.weight"); }, {},
       ErrorKind::Format, missing(attn_norm_names(0))},
      {"no pre-FFN norm", [&](TinyBundle& b) { b.erase(p + "ffn_norm.weight"); }, {},
       ErrorKind::Format, missing(ffn_norm_names(0))},
      {"no key, no prior", [&](TinyBundle& b) { b.erase(p + "attn_k.weight"); }, {},
       ErrorKind::Format, "missing k_proj for layer 0 and no prior KV to share (" + k_error + ")"},
      {"no value, no prior", [&](TinyBundle& b) { b.erase(p + "attn_v.weight"); }, {},
       ErrorKind::Format,
       "missing v_proj for layer 0 and no prior KV to share (format: " +
           missing(attn_v_names(0)) + ")"},
      {"undecodable key, no prior", [&](TinyBundle& b) { b.break_tensor(p + "attn_k.weight"); }, {},
       ErrorKind::Format,
       "missing k_proj for layer 0 and no prior KV to share (shape mismatch: packed data length "
       "1 < required 4)"},
      {"undecodable query", [&](TinyBundle& b) { b.break_tensor(p + "attn_q.weight"); }, {},
       ErrorKind::ShapeMismatch, "packed data length 1 < required 4"},
      {"no query", [&](TinyBundle& b) { b.erase(p + "attn_q.weight"); }, {}, ErrorKind::Format,
       missing(attn_q_names(0))},
      {"query not a multiple of hidden", [&](TinyBundle& b) { b.t(p + "attn_q.weight", 12); }, {},
       ErrorKind::ShapeMismatch, "layer 0 q_proj len 12 not divisible by hidden 8"},
      {"no output projection", [&](TinyBundle& b) { b.erase(p + "attn_output.weight"); }, {},
       ErrorKind::Format, missing(attn_o_names(0))},
      {"conv kernel not a multiple", [&](TinyBundle& b) { b.t(p + "conv_kernel.weight", 12); }, conv,
       ErrorKind::ShapeMismatch, "layer 0 conv kernel len 12 not divisible by hidden 8"},
      {"empty conv kernel", [&](TinyBundle& b) { b.t(p + "conv_kernel.weight", 0); }, conv,
       ErrorKind::ShapeMismatch, "layer 0 conv kernel len 0 != hidden*kernel 8*3"},
      {"empty conv kernel, conv_l 0", [&](TinyBundle& b) { b.t(p + "conv_kernel.weight", 0); },
       [](ModelConfig& c) { as_type(c, "conv"); c.conv_l_cache = 0; }, ErrorKind::ShapeMismatch,
       "layer 0 conv kernel len 0 != hidden*kernel 8*1"},
      {"empty conv kernel, conv_l 6", [&](TinyBundle& b) { b.t(p + "conv_kernel.weight", 0); },
       [](ModelConfig& c) { as_type(c, "conv"); c.conv_l_cache = 6; }, ErrorKind::ShapeMismatch,
       "layer 0 conv kernel len 0 != hidden*kernel 8*6"},
      {"conv in_proj", [&](TinyBundle& b) { b.t(p + "conv_in.weight", 64); }, conv,
       ErrorKind::ShapeMismatch, "layer 0 conv in_proj len 64 != 3*hidden*hidden"},
      {"conv out_proj", [&](TinyBundle& b) { b.t(p + "conv_out.weight", 72); }, conv,
       ErrorKind::ShapeMismatch, "layer 0 conv out_proj len 72 != hidden*hidden"},
      {"no conv kernel", [&](TinyBundle& b) { b.erase(p + "conv_kernel.weight"); }, conv,
       ErrorKind::Format, missing(conv_kernel_names(0))},
      {"no dt_bias", [&](TinyBundle& b) { b.erase(p + "linear_attn.dt_bias"); }, delta,
       ErrorKind::Format, missing(linear_dt_bias_names(0))},
      {"empty A_log", [&](TinyBundle& b) { b.t(p + "linear_attn.A_log", 0).t(p + "linear_attn.dt_bias", 0); },
       delta, ErrorKind::ShapeMismatch, "layer 0 A_log/dt_bias head mismatch"},
      {"dt_bias length", [&](TinyBundle& b) { b.t(p + "linear_attn.dt_bias", 3); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 A_log/dt_bias head mismatch"},
      {"ba not a multiple", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_ba.weight", 12); },
       delta, ErrorKind::ShapeMismatch, "linear in_proj_ba not divisible by hidden"},
      {"ba rows", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_ba.weight", 48); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 in_proj_ba out 6 != 2*n_v_heads 4"},
      {"qkvz not a multiple", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_qkvz.weight", 12); },
       delta, ErrorKind::ShapeMismatch, "linear in_proj_qkvz not divisible by hidden"},
      {"qkvz rows", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_qkvz.weight", 48); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 qkvz out 6 not divisible by 4"},
      {"head dims", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_qkvz.weight", 96); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 cannot infer DeltaNet head dims"},
      {"empty qkvz", [&](TinyBundle& b) { b.t(p + "linear_attn.in_proj_qkvz.weight", 0); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 linear in_proj_qkvz is empty"},
      {"conv1d", [&](TinyBundle& b) { b.t(p + "linear_attn.conv1d.weight", 50); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 conv1d len 50 not divisible by conv_dim 12"},
      {"delta out_proj", [&](TinyBundle& b) { b.t(p + "linear_attn.out_proj.weight", 30); }, delta,
       ErrorKind::ShapeMismatch, "layer 0 linear out_proj len 30 != hidden*value_dim"},
      {"router length", [&](TinyBundle& b) { b.t(p + "ffn_gate_inp.weight", 8); }, experts,
       ErrorKind::ShapeMismatch, "layer 0 MoE router len 8 != num_experts*hidden 2*8"},
      {"router length, product overflows", none,
       [](ModelConfig& c) { c.num_experts = std::uint64_t{1} << 62; }, ErrorKind::ShapeMismatch,
       "layer 0 MoE router len 16 != num_experts*hidden 4611686018427387904*8"},
      {"missing expert", [&](TinyBundle& b) { b.erase(p + "ffn_down.1.weight"); }, experts,
       ErrorKind::Format, missing(moe_expert_down_names(0, 1))},
      {"no dense gate", [&](TinyBundle& b) { b.erase(p + "ffn_gate.weight"); }, {},
       ErrorKind::Format, missing(ffn_gate_names(0))},
      {"no embedding", [&](TinyBundle& b) { b.erase("token_embd.weight"); }, {}, ErrorKind::Format,
       missing({"token_embd.weight", "model.embed_tokens.weight",
                "model.language_model.embed_tokens.weight",
                "language_model.model.embed_tokens.weight", "model.model.embed_tokens.weight"})},
      {"no final norm", [&](TinyBundle& b) { b.erase("output_norm.weight"); }, {}, ErrorKind::Format,
       missing({"output_norm.weight", "model.norm.weight", "model.language_model.norm.weight",
                "language_model.model.norm.weight", "model.model.norm.weight"})},
      {"hidden 0 with a layer", none, [](ModelConfig& c) { c.hidden_size = 0; },
       ErrorKind::ShapeMismatch, "hidden_size is 0 but num_layers is 1"},
      // Nothing is reserved beyond the bundle's tensors; layer 1 has none.
      {"more layers than tensors", none,
       [](ModelConfig& c) { c.num_layers = std::uint64_t{1} << 40; }, ErrorKind::Format,
       missing(attn_norm_names(1))},
  };
  for (const auto& c : cases) {
    TinyBundle tb = test::every_kind();
    c.edit(tb);
    auto w = materialize(tb, "test/model", c.adjust);
    // A row that unexpectedly loads stops here, before error() is read.
    ASSERT_FALSE(w.has_value()) << c.label;
    EXPECT_EQ(w.error().kind, c.kind) << c.label;
    EXPECT_EQ(w.error().message, c.message) << c.label;
  }
}

// Several faults at once: the check or lookup that comes first decides.
TEST(Materialize, FirstFailingStepDecides) {
  using namespace tensor_names;
  // Each row names a fixture, the tensors to erase, an edit run after the erasures and a
  // configuration adjustment. Several faults are planted at once, and the expected message shows
  // which step ran first.
  struct Case {
    const char* label;
    std::function<TinyBundle()> fixture;
    std::vector<std::string> erase;
    std::function<void(TinyBundle&)> edit;
    std::function<void(ModelConfig&)> adjust;
    std::string message;
  };
  // Within a convolution layer, in_proj is looked up first and every lookup precedes the length
  // checks, which run kernel, then in_proj, then out_proj.
  const auto conv = [](ModelConfig& c) { as_type(c, "conv"); };
  // Within a Gated DeltaNet layer, qkvz is looked up before ba, the matrices before A_log, and
  // A_log before dt_bias. The checks run head count, ba, qkvz, and conv1d before out_proj.
  const auto delta = [](ModelConfig& c) { as_type(c, "linear_attention"); };
  // The router length is checked before any expert is looked up; experts go in index order, each
  // gate, then up, then down.
  const auto experts = [](ModelConfig& c) { c.num_experts = 2; };
  const auto none = [](TinyBundle&) {};
  // Per layer the order is input norm, pre-FFN norm, mixer, then feed-forward. Attention tries
  // key, value and query, checks the query length, and only then looks up the output projection;
  // the dense feed-forward tries gate before up.
  const std::string p = "blk.0.";
  // After all layers come the embedding and then the head; the per-layer-embedding model check
  // precedes the final norm.
  const std::string g = "model.language_model.";
  const std::vector<Case> cases = {
      {"input norm before pre-FFN norm", test::every_kind,
       {p + "attn_norm.weight", p + "ffn_norm.weight"}, none, {}, missing(attn_norm_names(0))},
      {"norms before the mixer", test::every_kind, {p + "ffn_norm.weight", p + "attn_k.weight"},
       none, {}, missing(ffn_norm_names(0))},
      {"key before value and query", test::every_kind,
       {p + "attn_k.weight", p + "attn_v.weight", p + "attn_q.weight"}, none, {},
       "missing k_proj for layer 0 and no prior KV to share (format: " + missing(attn_k_names(0)) +
           ")"},
      {"value before query", test::every_kind, {p + "attn_v.weight", p + "attn_q.weight"}, none,
       {},
       "missing v_proj for layer 0 and no prior KV to share (format: " + missing(attn_v_names(0)) +
           ")"},
      {"query length before the output lookup", test::every_kind, {p + "attn_output.weight"},
       [&](TinyBundle& b) { b.t(p + "attn_q.weight", 12); }, {},
       "layer 0 q_proj len 12 not divisible by hidden 8"},
      {"mixer before feed-forward", test::every_kind, {p + "attn_q.weight", p + "ffn_gate.weight"},
       none, {}, missing(attn_q_names(0))},
      {"conv lookups before checks", test::every_kind, {p + "conv_kernel.weight"},
       [&](TinyBundle& b) { b.t(p + "conv_in.weight", 5); }, conv, missing(conv_kernel_names(0))},
      {"conv in_proj lookup first", test::every_kind,
       {p + "conv_in.weight", p + "conv_out.weight", p + "conv_kernel.weight"}, none, conv,
       missing(conv_in_proj_names(0))},
      {"conv kernel check first", test::every_kind, {},
       [&](TinyBundle& b) { b.t(p + "conv_kernel.weight", 12).t(p + "conv_in.weight", 5); }, conv,
       "layer 0 conv kernel len 12 not divisible by hidden 8"},
      {"conv in_proj before out_proj", test::every_kind, {},
       [&](TinyBundle& b) { b.t(p + "conv_in.weight", 5).t(p + "conv_out.weight", 5); }, conv,
       "layer 0 conv in_proj len 5 != 3*hidden*hidden"},
      {"DeltaNet matrices before vectors", test::every_kind,
       {p + "linear_attn.A_log", p + "linear_attn.out_proj.weight"}, none, delta,
       missing(linear_out_proj_names(0))},
      {"DeltaNet qkvz lookup first", test::every_kind,
       {p + "linear_attn.in_proj_qkvz.weight", p + "linear_attn.in_proj_ba.weight"}, none, delta,
       missing(linear_in_proj_qkvz_names(0))},
      {"DeltaNet A_log lookup before dt_bias", test::every_kind,
       {p + "linear_attn.A_log", p + "linear_attn.dt_bias"}, none, delta,
       missing(linear_a_log_names(0))},
      {"DeltaNet heads before ba", test::every_kind, {},
       [&](TinyBundle& b) {
         b.t(p + "linear_attn.dt_bias", 3).t(p + "linear_attn.in_proj_ba.weight", 12);
       },
       delta, "layer 0 A_log/dt_bias head mismatch"},
      {"DeltaNet ba before qkvz", test::every_kind, {},
       [&](TinyBundle& b) {
         b.t(p + "linear_attn.in_proj_ba.weight", 48).t(p + "linear_attn.in_proj_qkvz.weight", 12);
       },
       delta, "layer 0 in_proj_ba out 6 != 2*n_v_heads 4"},
      {"DeltaNet conv1d before out_proj", test::every_kind, {},
       [&](TinyBundle& b) {
         b.t(p + "linear_attn.conv1d.weight", 50).t(p + "linear_attn.out_proj.weight", 30);
       },
       delta, "layer 0 conv1d len 50 not divisible by conv_dim 12"},
      {"router length before the experts", test::every_kind, {p + "ffn_gate.0.weight"},
       [&](TinyBundle& b) { b.t(p + "ffn_gate_inp.weight", 8); }, experts,
       "layer 0 MoE router len 8 != num_experts*hidden 2*8"},
      {"expert gate, up, down in order", test::every_kind,
       {p + "ffn_up.0.weight", p + "ffn_gate.1.weight"}, none, experts,
       missing(moe_expert_up_names(0, 0))},
      {"dense gate before up", test::every_kind, {p + "ffn_gate.weight", p + "ffn_up.weight"},
       none, {}, missing(ffn_gate_names(0))},
      {"layer 0 before layer 1", test::neutral_attention,
       {"blk.0.ffn_down.weight", "blk.1.attn_norm.weight"}, none, {},
       missing(ffn_down_names(0))},
      {"layers before the model tensors", test::neutral_attention,
       {"blk.1.ffn_up.weight", "token_embd.weight"}, none, {}, missing(ffn_up_names(1))},
      {"embedding before head and final norm", test::neutral_attention,
       {"token_embd.weight", "output.weight", "output_norm.weight"}, none, {},
       missing({"token_embd.weight", "model.embed_tokens.weight",
                "model.language_model.embed_tokens.weight",
                "language_model.model.embed_tokens.weight", "model.model.embed_tokens.weight"})},
      {"head before final norm", test::neutral_attention, {"output.weight", "output_norm.weight"},
       none, {},
       missing({"output.weight", "lm_head.weight", "model.embed_tokens.weight",
                "model.language_model.embed_tokens.weight",
                "language_model.model.embed_tokens.weight", "model.model.embed_tokens.weight"})},
      {"per-layer-embedding model before final norm", test::gemma4, {g + "norm.weight"},
       [&](TinyBundle& b) { b.t(g + "per_layer_projection_norm.weight", 0); }, {},
       "PLE projection norm dim is 0"},
      // A pre-FFN probe that fails to decode counts as absent; the required
      // lookup of the pre-FFN norm then meets the same tensor and fails.
      {"undecodable probe", test::gemma4, {},
       [&](TinyBundle& b) { b.break_tensor(g + "layers.0.pre_feedforward_layernorm.weight"); }, {},
       "packed data length 1 < required 4"},
  };
  for (const auto& c : cases) {
    TinyBundle tb = c.fixture();
    for (const auto& name : c.erase) {
      // Guards against a name absent from the fixture, which would leave that fault unplanted and
      // let another fault decide.
      ASSERT_EQ(tb.tensors.count(name), 1u) << c.label << ": " << name;
      tb.erase(name);
    }
    // Edits run after erasures, and t() re-adds or replaces values, so a row may both erase and
    // resize.
    c.edit(tb);
    auto w = materialize(tb, "test/model", c.adjust);
    ASSERT_FALSE(w.has_value()) << c.label;
    EXPECT_EQ(w.error().message, c.message) << c.label;
  }
}

TEST(Materialize, PostMixerNormOnlyBehindThePreFfnProbe) {
  // Short names: no pre-FFN probe, so a post-mixer norm tensor is not read even
  // though it exists, while the post-FFN norm is.
  TinyBundle tb = test::neutral_attention();
  tb.t("blk.0.attn_post_norm.weight", 8).t("blk.0.ffn_post_norm.weight", 8);
  auto w = materialize(tb);
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_FALSE(w->layers[0].attn_post_norm.has_value());
  ASSERT_TRUE(w->layers[0].ffn_post_norm.has_value());
  EXPECT_EQ(*w->layers[0].ffn_post_norm, tb.values("blk.0.ffn_post_norm.weight"));
  // Without the probe, the short pre-FFN norm stays the pre-FFN norm.
  EXPECT_EQ(w->layers[0].ffn_norm, tb.values("blk.0.ffn_norm.weight"));

  // With the probe under a long name, the post-mixer norm is read under its
  // short name too, and the probe's tensor is the pre-FFN norm.
  tb.t("model.layers.0.pre_feedforward_layernorm.weight", 8);
  auto probed = materialize(tb);
  ASSERT_TRUE(probed.has_value()) << probed.error().fmt();
  ASSERT_TRUE(probed->layers[0].attn_post_norm.has_value());
  EXPECT_EQ(*probed->layers[0].attn_post_norm, tb.values("blk.0.attn_post_norm.weight"));
  EXPECT_EQ(probed->layers[0].ffn_norm,
            tb.values("model.layers.0.pre_feedforward_layernorm.weight"));
  // Layer 1 has no probe tensor, so the probe is decided per layer and layer 1's post-mixer norm
  // stays unread.
  EXPECT_FALSE(probed->layers[1].attn_post_norm.has_value());
}

TEST(Materialize, ExpertCountBeyondTheBundleFailsAtTheFirstMissingExpert) {
  // 40 experts configured, 2 in the bundle: nothing is reserved beyond the
  // bundle's tensors, and expert 2's gate is the first missing tensor.
  TinyBundle tb = test::every_kind();
  // The router is resized to 40*8 = 320 values so its length check passes and the failure falls on
  // the experts.
  tb.t("blk.0.ffn_gate_inp.weight", 40 * 8);
  auto w = materialize(tb, "test/model", [](ModelConfig& c) { c.num_experts = 40; });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, ErrorKind::Format);
  // Experts 0 and 1 exist, so expert 2's gate is the first missing lookup.
  EXPECT_EQ(w.error().message, missing(tensor_names::moe_expert_gate_names(0, 2)));

  // A count far beyond anything holdable fails the same way.
  TinyBundle wide = test::every_kind();
  // With hidden 1 the router needs 1000*1 = 1000 values, which it has, so again expert 2's gate
  // lookup fails first.
  wide.t("blk.0.ffn_gate_inp.weight", 1000);
  auto huge = materialize(wide, "test/model", [](ModelConfig& c) {
    c.hidden_size = 1;
    c.num_experts = 1000;
  });
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, missing(tensor_names::moe_expert_gate_names(0, 2)));
}

// Per-layer-embedding model checks, on the Gemma-4 bundle.
TEST(Materialize, PerLayerEmbeddingFailuresByMessage) {
  // gemma4's per-layer table has 24 = vocab 4 times packed 6 values, where packed is 3 layers
  // times d 2 and d is the projection norm's length. The model projection has 48 = 6 times hidden
  // 8; each layer's gate and projection need d*hidden = 16 values and its post norm needs hidden
  // 8.
  const std::string m = "model.language_model.";
  const std::string l = m + "layers.";
  // So 10 is not a multiple of 6 and 40 is not 48; a layer gate of 8 or a projection of 24 misses
  // 16; with no layers packed is 0, so the 24-value table fails. A missing layer gate while the
  // model tensors are present is a Format error.
  const std::vector<FailCase> cases = {
      {"norm width 0", [&](TinyBundle& b) { b.t(m + "per_layer_projection_norm.weight", 0); }, {},
       ErrorKind::ShapeMismatch, "PLE projection norm dim is 0"},
      {"table not a multiple", [&](TinyBundle& b) { b.t(m + "embed_tokens_per_layer.weight", 10); },
       {}, ErrorKind::ShapeMismatch, "PLE shapes: embed 10 proj 48 expected packed=6 hidden=8"},
      {"projection length", [&](TinyBundle& b) { b.t(m + "per_layer_model_projection.weight", 40); },
       {}, ErrorKind::ShapeMismatch, "PLE shapes: embed 24 proj 40 expected packed=6 hidden=8"},
      {"layer without its gate",
       [&](TinyBundle& b) { b.erase(l + "1.per_layer_input_gate.weight"); }, {}, ErrorKind::Format,
       "PLE model tensors present but layer 1 missing gate/proj/norm"},
      {"gate length", [&](TinyBundle& b) { b.t(l + "0.per_layer_input_gate.weight", 8); }, {},
       ErrorKind::ShapeMismatch, "layer 0 PLE gate/proj shape mismatch (d=2, hidden=8)"},
      {"projection length of a layer",
       [&](TinyBundle& b) { b.t(l + "2.per_layer_projection.weight", 24); }, {},
       ErrorKind::ShapeMismatch, "layer 2 PLE gate/proj shape mismatch (d=2, hidden=8)"},
      {"post norm length",
       [&](TinyBundle& b) { b.t(l + "0.post_per_layer_input_norm.weight", 4); }, {},
       ErrorKind::ShapeMismatch, "layer 0 PLE post_norm len 4 != hidden 8"},
      {"no layers", [](TinyBundle&) {}, [](ModelConfig& c) { c.num_layers = 0; },
       ErrorKind::ShapeMismatch, "PLE shapes: embed 24 proj 48 expected packed=0 hidden=8"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row, so one row's edit cannot leak into the next.
    TinyBundle tb = test::gemma4();
    c.edit(tb);
    auto w = materialize(tb, "gemma/gemma-4-e2b-it", c.adjust);
    ASSERT_FALSE(w.has_value()) << c.label;
    EXPECT_EQ(w.error().kind, c.kind) << c.label;
    EXPECT_EQ(w.error().message, c.message) << c.label;
  }
}

// Removing the projection norm leaves the model table incomplete, so ple_model is absent without
// error while the layer parts still load. The 3-value gate is accepted because the gate/proj shape
// check, whose message quotes d from the table, does not run.
TEST(Materialize, LayersKeepTheirEmbeddingsWithoutAModelTable) {
  TinyBundle tb = test::gemma4();
  tb.erase("model.language_model.per_layer_projection_norm.weight");
  tb.t("model.language_model.layers.0.per_layer_input_gate.weight", 3);  // not length-tested
  auto w = materialize(tb, "gemma/gemma-4-e2b-it");
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_FALSE(w->ple_model.has_value());
  ASSERT_TRUE(w->layers[0].ple.has_value());
  EXPECT_EQ(w->layers[0].ple->gate.len(), 3u);
}

// Model-level tensors are still required with zero layers. The lfm id leaves the head untied, so
// it comes from output.weight.
TEST(Materialize, NoLayersStillNeedsTheModelTensors) {
  TinyBundle tb = test::neutral_attention();
  auto w = materialize(tb, "lfm/lfm2-1.2b", [](ModelConfig& c) { c.num_layers = 0; });
  ASSERT_TRUE(w.has_value()) << w.error().fmt();
  EXPECT_TRUE(w->layers.empty());
  EXPECT_EQ(vals(w->lm_head), tb.values("output.weight"));
  // hidden 0 is fine without layers.
  auto w0 = materialize(tb, "lfm/lfm2-1.2b", [](ModelConfig& c) {
    c.num_layers = 0;
    c.hidden_size = 0;
  });
  // This is in contrast to "hidden 0 with a layer", which fails: the hidden-size check bites only
  // when there are layers.
  EXPECT_TRUE(w0.has_value());
}

}  // namespace
}  // namespace vemo
