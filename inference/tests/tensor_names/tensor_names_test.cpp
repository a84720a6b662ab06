// Alias lists: exact names, their priority order and their lengths.
#include "tensor_names/tensor_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "error/error.h"
#include "support/bundle_writer.h"

namespace vemo::tensor_names {
namespace {

using Names = std::vector<std::string>;

// The four long-name prefixes always come in one fixed order, with the layer index placed between
// the prefix and the suffix, and the suffix is copied unchanged.
TEST(TensorNamesTest, WithLayerSuffixUsesEveryPrefixInOrder) {
  EXPECT_EQ(with_layer_suffix(3, "self_attn.q_proj.weight"),
            (Names{"model.layers.3.self_attn.q_proj.weight",
                   "model.language_model.layers.3.self_attn.q_proj.weight",
                   "language_model.model.layers.3.self_attn.q_proj.weight",
                   "model.model.layers.3.self_attn.q_proj.weight"}));
  // The largest 64-bit index, 2^64-1, must come out as all twenty decimal digits under every
  // prefix, so the index is formatted at full width and never narrowed or wrapped.
  EXPECT_EQ(with_layer_suffix(18446744073709551615ull, "x"),
            (Names{"model.layers.18446744073709551615.x",
                   "model.language_model.layers.18446744073709551615.x",
                   "language_model.model.layers.18446744073709551615.x",
                   "model.model.layers.18446744073709551615.x"}));
}

// A full role list puts its short "blk." names first and then one group of four prefixed names per
// long suffix, in suffix order.
TEST(TensorNamesTest, FullListsGroupNamesBySuffix) {
  // The query projection has one short name and one suffix, so its list is 1 + 4 = 5 names: the
  // short name, then exactly what with_layer_suffix gives for layer 3.
  EXPECT_EQ(attn_q_names(3), (Names{"blk.3.attn_q.weight", "model.layers.3.self_attn.q_proj.weight",
                                    "model.language_model.layers.3.self_attn.q_proj.weight",
                                    "language_model.model.layers.3.self_attn.q_proj.weight",
                                    "model.model.layers.3.self_attn.q_proj.weight"}));

  // Expert short names carry the layer first and the expert second: layer 2, expert 5 gives
  // "blk.2.ffn_up.5.weight".
  Names up = {"blk.2.ffn_up.5.weight"};
  // The outer loop runs over suffixes and the inner loop over prefixes, so each suffix adds four
  // consecutive names and the list has 1 + 4 × 4 = 17 entries.
  for (const char* suffix :
       {"block_sparse_moe.experts.5.w3.weight", "block_sparse_moe.experts.5.up_proj.weight",
        "mlp.experts.5.up_proj.weight", "mlp.experts.5.w3.weight"}) {
    for (const char* prefix : {"model.layers", "model.language_model.layers",
                               "language_model.model.layers", "model.model.layers"}) {
      // Only the layer goes between the prefix and the suffix here, because the expert number is
      // already written inside each suffix.
      up.push_back(std::string(prefix) + ".2." + suffix);
    }
  }
  EXPECT_EQ(moe_expert_up_names(2, 5), up);

  // An earlier suffix under any prefix comes before a later suffix under the
  // first prefix; the shared post-attention suffix is ffn_norm's second.
  const Names ffn = ffn_norm_names(4);
  // The list has 13 names: one short name, then three suffixes under four prefixes each.
  ASSERT_EQ(ffn.size(), 13u);
  EXPECT_EQ(ffn[0], "blk.4.ffn_norm.weight");
  // Indices 1 to 4 hold pre_feedforward_layernorm under the four prefixes, so index 4 is that
  // suffix under the last prefix.
  EXPECT_EQ(ffn[4], "model.model.layers.4.pre_feedforward_layernorm.weight");
  // Index 5 starts the second suffix group, the shared post-attention norm, under the first
  // prefix.
  EXPECT_EQ(ffn[5], "model.layers.4.post_attention_layernorm.weight");
  // The attention post-norm list is its short name followed by this same suffix under each prefix,
  // so its entry at index 1 equals ffn_norm's index 5.
  EXPECT_EQ(attn_post_norm_names(4)[1], ffn[5]);

  // The router has two short names, so its first prefixed long name is at index 2.
  const Names router = moe_router_names(1);
  EXPECT_EQ(router[0], "blk.1.ffn_gate_inp.weight");
  EXPECT_EQ(router[1], "blk.1.moe_gate.weight");
  EXPECT_EQ(router[2], "model.layers.1.block_sparse_moe.gate.weight");
}

// Every role at layer 12, expert 7: the whole list against a reference built
// here from the role's short names and suffixes, its length, first and last
// name, and the ".weight" ending (absent only from the two linear-attention
// parameters).
TEST(TensorNamesTest, EveryRoleWholeListInOrder) {
  // One row per role: a label, the function under test, the expected length and end names, and the
  // pieces the expected list is rebuilt from.
  struct Case {
    const char* role;
    std::function<Names()> names;
    std::size_t len;
    const char* first;
    const char* last;
    std::vector<const char*> shorts;    // "{}" = layer, then expert
    std::vector<const char*> suffixes;  // "{}" = expert
  };
  // The layer and the expert are given different values, so a name that swaps them cannot match.
  const std::uint64_t L = 12, E = 7;
  // In every row, len equals the short-name count plus four times the suffix count. For moe_router
  // that is 2 + 4 × 3 = 14, and for an expert role it is 1 + 4 × 4 = 17; the loop checks this.
  const Case cases[] = {
      {"attn_q",
       [&] { return attn_q_names(L); },
       5,
       "blk.12.attn_q.weight",
       "model.model.layers.12.self_attn.q_proj.weight",
       {"blk.{}.attn_q.weight"},
       {"self_attn.q_proj.weight"}},
      {"attn_k",
       [&] { return attn_k_names(L); },
       5,
       "blk.12.attn_k.weight",
       "model.model.layers.12.self_attn.k_proj.weight",
       {"blk.{}.attn_k.weight"},
       {"self_attn.k_proj.weight"}},
      {"attn_v",
       [&] { return attn_v_names(L); },
       5,
       "blk.12.attn_v.weight",
       "model.model.layers.12.self_attn.v_proj.weight",
       {"blk.{}.attn_v.weight"},
       {"self_attn.v_proj.weight"}},
      {"attn_o",
       [&] { return attn_o_names(L); },
       5,
       "blk.12.attn_output.weight",
       "model.model.layers.12.self_attn.o_proj.weight",
       {"blk.{}.attn_output.weight"},
       {"self_attn.o_proj.weight"}},
      {"attn_q_norm",
       [&] { return attn_q_norm_names(L); },
       9,
       "blk.12.attn_q_norm.weight",
       "model.model.layers.12.self_attn.query_layernorm.weight",
       {"blk.{}.attn_q_norm.weight"},
       {"self_attn.q_norm.weight", "self_attn.query_layernorm.weight"}},
      {"attn_k_norm",
       [&] { return attn_k_norm_names(L); },
       9,
       "blk.12.attn_k_norm.weight",
       "model.model.layers.12.self_attn.key_layernorm.weight",
       {"blk.{}.attn_k_norm.weight"},
       {"self_attn.k_norm.weight", "self_attn.key_layernorm.weight"}},
      {"attn_v_norm",
       [&] { return attn_v_norm_names(L); },
       9,
       "blk.12.attn_v_norm.weight",
       "model.model.layers.12.self_attn.value_layernorm.weight",
       {"blk.{}.attn_v_norm.weight"},
       {"self_attn.v_norm.weight", "self_attn.value_layernorm.weight"}},
      {"attn_norm",
       [&] { return attn_norm_names(L); },
       9,
       "blk.12.attn_norm.weight",
       "model.model.layers.12.operator_norm.weight",
       {"blk.{}.attn_norm.weight"},
       {"input_layernorm.weight", "operator_norm.weight"}},
      {"attn_post_norm",
       [&] { return attn_post_norm_names(L); },
       5,
       "blk.12.attn_post_norm.weight",
       "model.model.layers.12.post_attention_layernorm.weight",
       {"blk.{}.attn_post_norm.weight"},
       {"post_attention_layernorm.weight"}},
      {"ffn_norm",
       [&] { return ffn_norm_names(L); },
       13,
       "blk.12.ffn_norm.weight",
       "model.model.layers.12.ffn_norm.weight",
       {"blk.{}.ffn_norm.weight"},
       {"pre_feedforward_layernorm.weight", "post_attention_layernorm.weight", "ffn_norm.weight"}},
      {"ffn_post_norm",
       [&] { return ffn_post_norm_names(L); },
       5,
       "blk.12.ffn_post_norm.weight",
       "model.model.layers.12.post_feedforward_layernorm.weight",
       {"blk.{}.ffn_post_norm.weight"},
       {"post_feedforward_layernorm.weight"}},
      {"ffn_gate",
       [&] { return ffn_gate_names(L); },
       13,
       "blk.12.ffn_gate.weight",
       "model.model.layers.12.feed_forward.w1.weight",
       {"blk.{}.ffn_gate.weight"},
       {"mlp.gate_proj.weight", "mlp.w1.weight", "feed_forward.w1.weight"}},
      {"ffn_up",
       [&] { return ffn_up_names(L); },
       13,
       "blk.12.ffn_up.weight",
       "model.model.layers.12.feed_forward.w3.weight",
       {"blk.{}.ffn_up.weight"},
       {"mlp.up_proj.weight", "mlp.w3.weight", "feed_forward.w3.weight"}},
      {"ffn_down",
       [&] { return ffn_down_names(L); },
       13,
       "blk.12.ffn_down.weight",
       "model.model.layers.12.feed_forward.w2.weight",
       {"blk.{}.ffn_down.weight"},
       {"mlp.down_proj.weight", "mlp.w2.weight", "feed_forward.w2.weight"}},
      {"moe_router",
       [&] { return moe_router_names(L); },
       14,
       "blk.12.ffn_gate_inp.weight",
       "model.model.layers.12.feed_forward.gate.weight",
       {"blk.{}.ffn_gate_inp.weight", "blk.{}.moe_gate.weight"},
       {"block_sparse_moe.gate.weight", "mlp.gate.weight", "feed_forward.gate.weight"}},
      {"moe_expert_gate",
       [&] { return moe_expert_gate_names(L, E); },
       17,
       "blk.12.ffn_gate.7.weight",
       "model.model.layers.12.mlp.experts.7.w1.weight",
       {"blk.{}.ffn_gate.{}.weight"},
       {"block_sparse_moe.experts.{}.w1.weight", "block_sparse_moe.experts.{}.gate_proj.weight",
        "mlp.experts.{}.gate_proj.weight", "mlp.experts.{}.w1.weight"}},
      {"moe_expert_up",
       [&] { return moe_expert_up_names(L, E); },
       17,
       "blk.12.ffn_up.7.weight",
       "model.model.layers.12.mlp.experts.7.w3.weight",
       {"blk.{}.ffn_up.{}.weight"},
       {"block_sparse_moe.experts.{}.w3.weight", "block_sparse_moe.experts.{}.up_proj.weight",
        "mlp.experts.{}.up_proj.weight", "mlp.experts.{}.w3.weight"}},
      {"moe_expert_down",
       [&] { return moe_expert_down_names(L, E); },
       17,
       "blk.12.ffn_down.7.weight",
       "model.model.layers.12.mlp.experts.7.w2.weight",
       {"blk.{}.ffn_down.{}.weight"},
       {"block_sparse_moe.experts.{}.w2.weight", "block_sparse_moe.experts.{}.down_proj.weight",
        "mlp.experts.{}.down_proj.weight", "mlp.experts.{}.w2.weight"}},
      {"conv_in_proj",
       [&] { return conv_in_proj_names(L); },
       5,
       "blk.12.conv_in.weight",
       "model.model.layers.12.conv.in_proj.weight",
       {"blk.{}.conv_in.weight"},
       {"conv.in_proj.weight"}},
      {"conv_out_proj",
       [&] { return conv_out_proj_names(L); },
       5,
       "blk.12.conv_out.weight",
       "model.model.layers.12.conv.out_proj.weight",
       {"blk.{}.conv_out.weight"},
       {"conv.out_proj.weight"}},
      {"conv_kernel",
       [&] { return conv_kernel_names(L); },
       5,
       "blk.12.conv_kernel.weight",
       "model.model.layers.12.conv.conv.weight",
       {"blk.{}.conv_kernel.weight"},
       {"conv.conv.weight"}},
      {"linear_in_proj_qkvz",
       [&] { return linear_in_proj_qkvz_names(L); },
       9,
       "blk.12.linear_attn.in_proj_qkvz.weight",
       "model.model.layers.12.self_attn.in_proj_qkvz.weight",
       {"blk.{}.linear_attn.in_proj_qkvz.weight"},
       {"linear_attn.in_proj_qkvz.weight", "self_attn.in_proj_qkvz.weight"}},
      {"linear_in_proj_ba",
       [&] { return linear_in_proj_ba_names(L); },
       9,
       "blk.12.linear_attn.in_proj_ba.weight",
       "model.model.layers.12.self_attn.in_proj_ba.weight",
       {"blk.{}.linear_attn.in_proj_ba.weight"},
       {"linear_attn.in_proj_ba.weight", "self_attn.in_proj_ba.weight"}},
      {"linear_conv1d",
       [&] { return linear_conv1d_names(L); },
       9,
       "blk.12.linear_attn.conv1d.weight",
       "model.model.layers.12.self_attn.conv1d.weight",
       {"blk.{}.linear_attn.conv1d.weight"},
       {"linear_attn.conv1d.weight", "self_attn.conv1d.weight"}},
      {"linear_out_proj",
       [&] { return linear_out_proj_names(L); },
       9,
       "blk.12.linear_attn.out_proj.weight",
       "model.model.layers.12.self_attn.out_proj.weight",
       {"blk.{}.linear_attn.out_proj.weight"},
       {"linear_attn.out_proj.weight", "self_attn.out_proj.weight"}},
      {"linear_a_log",
       [&] { return linear_a_log_names(L); },
       9,
       "blk.12.linear_attn.A_log",
       "model.model.layers.12.self_attn.A_log",
       {"blk.{}.linear_attn.A_log"},
       {"linear_attn.A_log", "self_attn.A_log"}},
      {"linear_dt_bias",
       [&] { return linear_dt_bias_names(L); },
       9,
       "blk.12.linear_attn.dt_bias",
       "model.model.layers.12.self_attn.dt_bias",
       {"blk.{}.linear_attn.dt_bias"},
       {"linear_attn.dt_bias", "self_attn.dt_bias"}},
      {"layer_ple_gate",
       [&] { return layer_ple_gate_names(L); },
       5,
       "blk.12.ple_gate.weight",
       "model.model.layers.12.per_layer_input_gate.weight",
       {"blk.{}.ple_gate.weight"},
       {"per_layer_input_gate.weight"}},
      {"layer_ple_proj",
       [&] { return layer_ple_proj_names(L); },
       5,
       "blk.12.ple_proj.weight",
       "model.model.layers.12.per_layer_projection.weight",
       {"blk.{}.ple_proj.weight"},
       {"per_layer_projection.weight"}},
      {"layer_ple_post_norm",
       [&] { return layer_ple_post_norm_names(L); },
       5,
       "blk.12.ple_post_norm.weight",
       "model.model.layers.12.post_per_layer_input_norm.weight",
       {"blk.{}.ple_post_norm.weight"},
       {"post_per_layer_input_norm.weight"}},
  };
  // Each "{}" filled in turn with the next number, in plain decimal; short
  // names take the layer first and, for experts, the expert second.
  auto fill = [](std::string t, std::vector<std::uint64_t> v) {
    // Each pass looks for the first remaining "{}" from the start of the string. Decimal digits
    // contain no braces, so text already filled in is never matched again; i counts the values
    // used so far.
    for (std::size_t i = 0, at = t.find("{}"); at != std::string::npos; at = t.find("{}"), ++i) {
      // If there are more placeholders than values, a non-fatal failure is recorded and filling
      // stops. The leftover "{}" then also makes the list comparison fail.
      if (i >= v.size()) {
        ADD_FAILURE() << "too many placeholders in " << t;
        break;
      }
      // Two characters are replaced with the number. For example, "blk.{}.ffn_gate.{}.weight" with
      // {12, 7} becomes "blk.12.ffn_gate.7.weight".
      t.replace(at, 2, std::to_string(v[i]));
    }
    return t;
  };
  // The prefixes are listed in the same order that the with_layer_suffix test pins down.
  const char* const prefixes[] = {"model.layers", "model.language_model.layers",
                                  "language_model.model.layers", "model.model.layers"};
  // For each role, the expected list is rebuilt independently and then compared as a whole.
  for (const Case& c : cases) {
    // Any failure inside this iteration is labelled with the role, so a bad row in the table can
    // be found.
    SCOPED_TRACE(c.role);
    Names want;
    // Every short name gets the pair {L, E}; a name with a single placeholder uses only the layer.
    // Values left unused are ignored, not reported.
    for (const char* s : c.shorts) want.push_back(fill(s, {L, E}));
    for (const char* s : c.suffixes) {
      // The order is suffix-major, with all four prefixes for one suffix before the next. Each
      // long name is the prefix, the layer, then the suffix with only the expert filled in.
      for (const char* p : prefixes) want.push_back(cat(p, ".", L, ".", fill(s, {E})));
    }
    const Names names = c.names();
    EXPECT_EQ(names, want);
    // This checks the table's own len against its counts, so a miscounted row is caught apart from
    // the list comparison.
    EXPECT_EQ(c.shorts.size() + 4 * c.suffixes.size(), c.len);
    // This is an ASSERT so that front() and back() below are never called on a list shorter than
    // expected or empty.
    ASSERT_EQ(names.size(), c.len);
    EXPECT_EQ(names.front(), c.first);
    EXPECT_EQ(names.back(), c.last);
    // Only these two roles name bare parameters; every other role's names must end in ".weight".
    const bool param =
        std::string(c.role) == "linear_a_log" || std::string(c.role) == "linear_dt_bias";
    // Each name's ending is checked on its own, and the name is printed when it fails.
    for (const std::string& n : names) EXPECT_EQ(n.ends_with(".weight"), !param) << n;
  }
}

// Index 0 gets no padding, and the two-digit expert 10 is written in full in both the short and
// the long forms.
TEST(TensorNamesTest, IndicesArePlainDecimal) {
  EXPECT_EQ(attn_q_names(0)[0], "blk.0.attn_q.weight");
  EXPECT_EQ(attn_q_names(0)[1], "model.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ(linear_a_log_names(0)[0], "blk.0.linear_attn.A_log");
  const Names gate = moe_expert_gate_names(0, 10);
  EXPECT_EQ(gate[0], "blk.0.ffn_gate.10.weight");
  EXPECT_EQ(gate[1], "model.layers.0.block_sparse_moe.experts.10.w1.weight");
}

// The lists' order decides which of several stored names a lookup takes. Each
// stored tensor holds one value, its position in `stored`.
TEST(TensorNamesTest, LookupTakesTheFirstStoredNameOfTheList) {
  // Each stored tensor's single value is its own index, so want is a float that can be compared
  // directly with the loaded data.
  struct Case {
    const char* what;
    std::vector<std::string> stored;
    std::function<Names()> list;
    float want;  // index into `stored`
  };
  // Examples: stored {post_attention, pre_feedforward} gives ffn_norm index 1, because
  // pre_feedforward is ffn_norm's first suffix. The same pair gives attn_post_norm index 0,
  // because pre_feedforward is not in that list. A blk.4 name stored first is not taken for layer
  // 3, since attn_q_names(3) holds only layer-3 names.
  const Case cases[] = {
      {"shared suffix alone serves the attention post-norm",
       {"model.layers.3.post_attention_layernorm.weight"},
       [] { return attn_post_norm_names(3); },
       0},
      {"shared suffix alone serves the feed-forward norm",
       {"model.layers.3.post_attention_layernorm.weight"},
       [] { return ffn_norm_names(3); },
       0},
      {"pre-feed-forward norm wins for the feed-forward norm",
       {"model.layers.3.post_attention_layernorm.weight",
        "model.layers.3.pre_feedforward_layernorm.weight"},
       [] { return ffn_norm_names(3); },
       1},
      {"but not for the attention post-norm",
       {"model.layers.3.post_attention_layernorm.weight",
        "model.layers.3.pre_feedforward_layernorm.weight"},
       [] { return attn_post_norm_names(3); },
       0},
      {"an earlier suffix under the last prefix beats a later one under the first",
       {"model.layers.3.post_attention_layernorm.weight",
        "model.model.layers.3.pre_feedforward_layernorm.weight"},
       [] { return ffn_norm_names(3); },
       1},
      {"the short name beats every long name",
       {"model.layers.3.pre_feedforward_layernorm.weight", "blk.3.ffn_norm.weight"},
       [] { return ffn_norm_names(3); },
       1},
      {"within one suffix the earlier prefix wins",
       {"model.model.layers.3.self_attn.q_proj.weight",
        "language_model.model.layers.3.self_attn.q_proj.weight"},
       [] { return attn_q_names(3); },
       1},
      {"the second short name of the router beats its long names",
       {"model.layers.3.block_sparse_moe.gate.weight", "blk.3.moe_gate.weight"},
       [] { return moe_router_names(3); },
       1},
      {"another layer's name is not taken",
       {"blk.4.attn_q.weight", "model.layers.3.self_attn.q_proj.weight"},
       [] { return attn_q_names(3); },
       1},
  };
  // Each case builds, writes and loads its own bundle, so names stored for one case never reach
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::BundleWriter w;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      // The value stored for each name is its position in `stored`. The loaded data therefore
      // shows which stored name the lookup chose.
      const float v[1] = {static_cast<float>(i)};
      w.add_f32(c.stored[i], {1}, v);
    }
    // The bundle is written to a temporary directory, and dir stays in scope through both the load
    // and the lookup.
    const testing::TempDir dir = w.write();
    // If loading fails, the test stops and prints the formatted error.
    auto b = bundle::load_bundle(dir.path());
    ASSERT_TRUE(b.has_value()) << b.error().fmt();
    const Names names = c.list();
    // The whole alias list is passed in. The test expects the stored name that comes earliest in
    // the list, whatever order the names were stored in.
    auto got = b->weight_loaded_any(names);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    // The one-element tensor must hold exactly the index of the name expected to win.
    EXPECT_EQ(*got->data, std::vector<float>{c.want});
  }
}

}  // namespace
}  // namespace vemo::tensor_names
