#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "ops/cpu.h"
#include "session/forward_fixtures.h"
#include "session/hand_session.h"
#include "session/session.h"
#include "support/reference_forward.h"

namespace vemo {
namespace {

using test::build_session;
using test::ForwardFixture;

std::string describe_layer(const ModelWeights& w, std::size_t i) {
  const LayerWeights& layer = w.layers[i];
  std::string d;
  if (const auto* a = std::get_if<AttentionOp>(&layer.op)) {
    d = a->kind == AttnKind::Sliding ? "S" : "F";
    if (!a->k_proj || !a->v_proj) d += "<";
  } else if (std::holds_alternative<ShortConvOp>(layer.op)) {
    d = "conv";
  } else {
    d = "delta";
  }
  if (std::holds_alternative<MoeFfn>(layer.ffn)) d += "+moe";
  if (layer.ple && w.ple_model) d += "+ple";
  return d;
}

// The fixtures must exercise what they claim, or an equivalence run over them
// proves less than it seems to.
TEST(ForwardFixtures, BuildIntoTheIntendedLayerStacks) {
  const test::LoadRecordGuard guard;
  for (const ForwardFixture& f : test::forward_fixtures()) {
    SCOPED_TRACE(f.name);
    auto s = build_session(f.bundle, f.model_id);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    std::vector<std::string> layout;
    for (std::size_t i = 0; i < s->weights.layers.size(); ++i)
      layout.push_back(describe_layer(s->weights, i));
    EXPECT_EQ(layout, f.layout);
  }
}

// ---- the reference checked by hand ----------------------------------------

// One attention layer of width 4 whose products are chosen to be read off by
// hand: Q = 0 (every score 0, so attention averages the cached values), K = I,
// V = 2I, O = I, a feed-forward block with a zero down projection, unit norms,
// and orthogonal embedding rows of unit RMS that also serve as the output head.
test::TinyBundle hand_bundle() {
  test::TinyBundle b;
  b.model = {{"hidden_size", 4},         {"num_layers", 1},
             {"num_attention_heads", 1}, {"num_kv_heads", 1},
             {"intermediate_size", 2},   {"vocab_size", 3},
             {"context_length", 8},      {"tie_word_embeddings", true}};
  auto eye = [](float s) {
    std::vector<float> m(16, 0.0f);
    for (int i = 0; i < 4; ++i) m[i * 4 + i] = s;
    return m;
  };
  b.tensors["blk.0.attn_norm.weight"] = {1, 1, 1, 1};
  b.tensors["blk.0.ffn_norm.weight"] = {1, 1, 1, 1};
  b.tensors["blk.0.attn_q.weight"] = std::vector<float>(16, 0.0f);
  b.tensors["blk.0.attn_k.weight"] = eye(1.0f);
  b.tensors["blk.0.attn_v.weight"] = eye(2.0f);
  b.tensors["blk.0.attn_output.weight"] = eye(1.0f);
  b.tensors["blk.0.ffn_gate.weight"] = std::vector<float>(8, 0.5f);
  b.tensors["blk.0.ffn_up.weight"] = std::vector<float>(8, 0.5f);
  b.tensors["blk.0.ffn_down.weight"] = std::vector<float>(8, 0.0f);
  b.tensors["token_embd.weight"] = {1, -1, 1, -1, 1, 1, -1, -1, -1, 1, 1, -1};
  b.tensors["output_norm.weight"] = {1, 1, 1, 1};
  return b;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want,
                     const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

TEST(ReferenceForward, OneAttentionLayerByHand) {
  const test::LoadRecordGuard guard;
  auto s = build_session(hand_bundle(), "lfm/lfm2-1.2b");
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  DecodeState st = test::ref_fresh_state(*s);
  ASSERT_EQ(st.k_cache.size(), 1u);
  ASSERT_EQ(st.conv_state.size(), 1u);
  EXPECT_FALSE(st.conv_state[0].has_value());
  EXPECT_FALSE(st.delta_state[0].has_value());

  // Token 4 is row 1 (vocabulary 3). At position 0 the one cached row is the
  // whole attention: x + 2x = 3x, normalised back to x; the output head then
  // finds row 1 with 4 = |row|^2 and 0 for the orthogonal rows.
  auto l1 = test::ref_forward_step(*s, st, 4);
  ASSERT_TRUE(l1.has_value()) << l1.error().fmt();
  expect_near_all(*l1, {0.0, 4.0, 0.0}, "logits 1");
  expect_near_all(st.k_cache[0], {1, 1, -1, -1}, "keys 1");  // no rotation at position 0
  expect_near_all(st.v_cache[0], {2, 2, -2, -2}, "values 1");
  EXPECT_EQ(st.position, 1u);
  EXPECT_EQ(st.producer(AttnKind::Full), std::optional<std::uint64_t>(0));
  EXPECT_FALSE(st.producer(AttnKind::Sliding).has_value());

  // Token 0 (row 0 = r0) after r1: equal scores average the values, r1 + r0;
  // x = 2 r0 + r1 = [3, -1, 1, -3] of RMS sqrt(5).
  auto l2 = test::ref_forward_step(*s, st, 0);
  ASSERT_TRUE(l2.has_value()) << l2.error().fmt();
  const double r5 = std::sqrt(5.0);
  expect_near_all(*l2, {8 / r5, 4 / r5, 0.0}, "logits 2");
  // The new key is r0 rotated at position 1: pair 0 (values 0 and 2) by 1 rad,
  // pair 1 (values 1 and 3) by 1/sqrt(10000) rad.
  const double c0 = std::cos(1.0), s0 = std::sin(1.0), c1 = std::cos(0.01), s1 = std::sin(0.01);
  expect_near_all(st.k_cache[0], {1, 1, -1, -1, c0 - s0, -c1 + s1, s0 + c0, -s1 - c1}, "keys 2");
  expect_near_all(st.v_cache[0], {2, 2, -2, -2, 2, -2, 2, -2}, "values 2");
  EXPECT_EQ(st.position, 2u);
}

// Every fixture runs through the reference on its own (fresh states of the
// right shape, finite logits of the head's length, caches growing by a row per
// producer and step), independently of the engine.
TEST(ReferenceForward, RunsEveryFixture) {
  const test::LoadRecordGuard guard;
  for (const ForwardFixture& f : test::forward_fixtures()) {
    SCOPED_TRACE(f.name);
    auto s = build_session(f.bundle, f.model_id);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    DecodeState st = test::ref_fresh_state(*s);
    const std::uint64_t h = s->config.hidden_size;
    std::uint64_t steps = 0;
    for (std::uint32_t token : test::forward_tokens()) {
      auto logits = test::ref_forward_step(*s, st, token);
      ASSERT_TRUE(logits.has_value()) << logits.error().fmt();
      ++steps;
      ASSERT_EQ(logits->size(), s->weights.lm_head.len() / h);
      for (float l : *logits) ASSERT_TRUE(std::isfinite(l));
    }
    EXPECT_EQ(st.position, steps);
    for (std::size_t i = 0; i < s->weights.layers.size(); ++i) {
      const auto* a = std::get_if<AttentionOp>(&s->weights.layers[i].op);
      if (a && a->k_proj && a->v_proj) {
        const std::uint64_t width = a->k_proj->len() / h;
        EXPECT_EQ(st.k_cache[i].size(), steps * width) << "layer " << i;
        EXPECT_EQ(st.v_cache[i].size(), steps * width) << "layer " << i;
      } else {
        EXPECT_TRUE(st.k_cache[i].empty()) << "layer " << i;
      }
    }
  }
}

// ---- the engine against the reference ------------------------------------

// Where two arrays first differ in their bits (lengths included), or nothing.
std::optional<std::string> first_difference(const std::vector<float>& engine,
                                            const std::vector<float>& reference) {
  std::ostringstream out;
  if (engine.size() != reference.size()) {
    out << "length " << engine.size() << " (reference " << reference.size() << ")";
    return out.str();
  }
  for (std::size_t i = 0; i < engine.size(); ++i) {
    const auto a = std::bit_cast<std::uint32_t>(engine[i]);
    const auto b = std::bit_cast<std::uint32_t>(reference[i]);
    if (a != b) {
      out.precision(9);
      out << "index " << i << ": " << engine[i] << " (bits 0x" << std::hex << a << ") reference "
          << reference[i] << " (bits 0x" << b << ")";
      return out.str();
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_difference(const std::optional<std::vector<float>>& engine,
                                            const std::optional<std::vector<float>>& reference) {
  if (engine.has_value() != reference.has_value())
    return std::string(engine ? "present (reference absent)" : "absent (reference present)");
  if (!engine) return std::nullopt;
  return first_difference(*engine, *reference);
}

// The first quantity of the two states that differs, named, or nothing.
std::optional<std::string> first_state_difference(const DecodeState& e, const DecodeState& r) {
  if (e.position != r.position)
    return "position " + std::to_string(e.position) + " (reference " + std::to_string(r.position) +
           ")";
  for (AttnKind kind : {AttnKind::Sliding, AttnKind::Full}) {
    if (e.producer(kind) != r.producer(kind))
      return "kv_producer of " + std::string(attn_kind_str(kind)) + " differs";
  }
  const auto layers = [](const auto& a, const auto& b,
                         const char* what) -> std::optional<std::string> {
    if (a.size() != b.size())
      return std::string(what) + " has " + std::to_string(a.size()) + " entries (reference " +
             std::to_string(b.size()) + ")";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto d = first_difference(a[i], b[i]))
        return std::string(what) + "[" + std::to_string(i) + "] " + *d;
    }
    return std::nullopt;
  };
  if (auto d = layers(e.k_cache, r.k_cache, "k_cache")) return d;
  if (auto d = layers(e.v_cache, r.v_cache, "v_cache")) return d;
  if (auto d = layers(e.conv_state, r.conv_state, "conv_state")) return d;
  if (auto d = layers(e.delta_state, r.delta_state, "delta_state")) return d;
  return std::nullopt;
}

class ForwardStepVsReference : public ::testing::TestWithParam<std::size_t> {
 protected:
  ForwardFixture fixture() const { return test::forward_fixtures()[GetParam()]; }
};

// On the scalar path every step of the engine must give the reference's logits
// and leave the reference's state, bit for bit. Only the first difference of a
// run is reported: everything after it diverges anyway.
TEST_P(ForwardStepVsReference, ScalarPathMatchesBitForBit) {
  const test::LoadRecordGuard guard;
  const ForwardFixture f = fixture();
  auto s = build_session(f.bundle, f.model_id);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  const test::hand::ScalarKernels scalar(true);
  DecodeState engine = s->fresh_decode_state();
  DecodeState reference = test::ref_fresh_state(*s);
  if (auto d = first_state_difference(engine, reference)) FAIL() << "fresh state: " << *d;

  const auto& tokens = test::forward_tokens();
  for (std::size_t step = 0; step < tokens.size(); ++step) {
    const std::string at =
        "step " + std::to_string(step) + " (token " + std::to_string(tokens[step]) + "): ";
    auto e = s->forward_step_with(engine, tokens[step]);
    auto r = test::ref_forward_step(*s, reference, tokens[step]);
    ASSERT_TRUE(r.has_value()) << at << "reference: " << r.error().fmt();
    ASSERT_TRUE(e.has_value()) << at << "engine: " << e.error().fmt();
    if (auto d = first_difference(*e, *r)) FAIL() << at << "logits " << *d;
    if (auto d = first_state_difference(engine, reference)) FAIL() << at << *d;
  }
}

// With AVX2 the dot products fuse and sum in lanes, so only closeness can be
// asked: every step's logits within 1e-5 of the largest reference magnitude.
TEST_P(ForwardStepVsReference, VectorPathAgreesClosely) {
  const test::LoadRecordGuard guard;
  cpu::force_scalar(false);
  if (!cpu::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  const ForwardFixture f = fixture();
  auto s = build_session(f.bundle, f.model_id);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  DecodeState engine = s->fresh_decode_state();
  DecodeState reference = test::ref_fresh_state(*s);
  const auto& tokens = test::forward_tokens();
  for (std::size_t step = 0; step < tokens.size(); ++step) {
    auto e = s->forward_step_with(engine, tokens[step]);
    auto r = test::ref_forward_step(*s, reference, tokens[step]);
    ASSERT_TRUE(r.has_value()) << "step " << step << " reference: " << r.error().fmt();
    ASSERT_TRUE(e.has_value()) << "step " << step << " engine: " << e.error().fmt();
    ASSERT_EQ(e->size(), r->size()) << "step " << step;
    float largest = 0.0f;
    for (float v : *r) largest = std::max(largest, std::fabs(v));
    for (std::size_t i = 0; i < r->size(); ++i)
      ASSERT_LE(std::fabs((*e)[i] - (*r)[i]), 1e-5f * largest) << "step " << step << " index " << i;
    ASSERT_EQ(engine.position, reference.position) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ForwardStepVsReference,
                         ::testing::Range<std::size_t>(0, test::forward_fixtures().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test::forward_fixtures()[info.param].name;
                         });

}  // namespace
}  // namespace vemo
