// Single rules of the forward step, each on a model small enough that the
// expected result is written out here over the kernel operators: the embedding
// row and its scale, the soft cap, the head size, the rotary choice per family
// and layer kind, the score scale, the sliding window, key/value sharing, the
// query and key norms, the softplus of the Gated DeltaNet gate, and which
// timing field each product feeds.
#include <gtest/gtest.h>
#include <math.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ops/attention.h"
#include "ops/norm.h"
#include "ops/recurrent.h"
#include "session/hand_session.h"
#include "session/session.h"

namespace vemo {
namespace {

namespace hand = test::hand;

using hand::bits;
using hand::mat;
using hand::product;
using hand::seeded;

const hand::Geometry kG;  // hidden 8, 2 heads of 8, 1 key/value head, vocabulary 4

std::vector<float> embedding_row(const Session& s, std::uint32_t token) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t row = token % s.config.vocab_size;
  const std::vector<float>& e = *s.weights.embedding.data;
  std::vector<float> x(e.begin() + row * h, e.begin() + row * h + h);
  if (!(s.embed_scale == 1.0f)) {
    for (float& v : x) v = v * s.embed_scale;
  }
  return x;
}

// Final norm, output head and soft cap of the last residual row.
std::vector<float> head_logits(const Session& s, std::span<const float> x) {
  const std::uint64_t h = s.config.hidden_size;
  std::vector<float> logits = product(hand::family_norm(s, x, s.weights.final_norm),
                                      s.weights.lm_head, s.weights.lm_head.len() / h, h);
  if (s.logit_softcap && *s.logit_softcap > 0.0f) {
    const float c = *s.logit_softcap;
    for (float& l : logits) l = tanhf(l / c) * c;
  }
  return logits;
}

// ---- embedding row, scale and soft cap (models without layers) ----------------

TEST(ForwardEmbedding, TokenIdsWrapAtTheVocabularyNotTheTable) {
  // Vocabulary 6 over a table of 8 rows: more rows than the vocabulary is accepted.
  Session s = hand::bare_session(hand::Geometry{.vocab = 6});
  s.weights.embedding = mat(seeded(8 * kG.h, 5));
  DecodeState st = s.fresh_decode_state();
  struct Case {
    std::uint32_t token, row;
  };
  const Case cases[] = {{5, 5}, {11, 5}, {13, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu % 6}};
  std::uint64_t steps = 0;
  for (const auto& c : cases) {
    auto logits = s.forward_step_with(st, c.token);
    ASSERT_TRUE(logits.has_value()) << logits.error().fmt();
    EXPECT_EQ(bits(*logits), bits(head_logits(s, embedding_row(s, c.row)))) << c.token;
    EXPECT_EQ(st.position, ++steps);
  }
  // Token 11 would read row 3 if the table's own row count were used.
  ASSERT_NE(bits(head_logits(s, embedding_row(s, 5))), bits(head_logits(s, embedding_row(s, 3))));
}

TEST(ForwardEmbedding, ScaleMultipliesUnlessExactlyOne) {
  // Rows far below the norm's epsilon keep the scale visible in the logits.
  Session s = hand::bare_session();
  s.weights.embedding = mat(seeded(kG.vocab * kG.h, 6, 1e-5f));
  const std::vector<float>& table = *s.weights.embedding.data;
  const std::vector<float> stored(table.begin() + 2 * kG.h, table.begin() + 3 * kG.h);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float scale : {1.0f, 2.0f, 0.5f, std::nextafter(1.0f, 2.0f), nan}) {
    s.embed_scale = scale;
    std::vector<float> x = stored;
    if (scale != 1.0f) {
      for (float& v : x) v = v * scale;
    }
    DecodeState st = s.fresh_decode_state();
    auto logits = s.forward_step_with(st, 2);
    ASSERT_TRUE(logits.has_value());
    EXPECT_EQ(bits(*logits), bits(head_logits(s, x))) << "scale " << scale;
    if (std::isnan(scale)) {
      for (float l : *logits) EXPECT_TRUE(std::isnan(l));
    }
  }
  s.embed_scale = 1.0f;
  const std::vector<float> unscaled = head_logits(s, stored);
  std::vector<float> doubled = stored;
  for (float& v : doubled) v = v * 2.0f;
  ASSERT_NE(bits(unscaled), bits(head_logits(s, doubled)));
}

TEST(ForwardSoftCap, BoundsWithACapRawProductsWithout) {
  Session s = hand::bare_session();
  // Head rows: zeros (logit exactly 0), large, large negative, ordinary.
  std::vector<float> head(4 * kG.h, 0.0f);
  const std::vector<float> r = seeded(kG.h, 7);
  for (std::size_t j = 0; j < kG.h; ++j) {
    head[kG.h + j] = r[j] * 1e4f;
    head[2 * kG.h + j] = -std::fabs(r[j]) * 1e4f;
    head[3 * kG.h + j] = r[j];
  }
  s.weights.lm_head = mat(head);
  s.logit_softcap = std::nullopt;
  DecodeState st0 = s.fresh_decode_state();
  const std::vector<float> raw = s.forward_step_with(st0, 1).value();
  ASSERT_EQ(bits(raw), bits(product(hand::family_norm(s, embedding_row(s, 1), s.weights.final_norm),
                                    s.weights.lm_head, 4, kG.h)));
  ASSERT_GT(std::fabs(raw[1]), 30.0f);
  ASSERT_GT(std::fabs(raw[2]), 30.0f);

  for (const std::optional<float> cap : {std::optional<float>(30.0f), std::optional<float>(0.0f),
                                         std::optional<float>(-5.0f), std::optional<float>()}) {
    s.logit_softcap = cap;
    DecodeState st = s.fresh_decode_state();
    auto logits = s.forward_step_with(st, 1);
    ASSERT_TRUE(logits.has_value());
    const std::string label = cap ? std::to_string(*cap) : "absent";
    if (!cap || *cap <= 0.0f) {
      EXPECT_EQ(bits(*logits), bits(raw)) << label;
      continue;
    }
    std::vector<float> want = raw;
    for (float& l : want) l = tanhf(l / 30.0f) * 30.0f;
    EXPECT_EQ(bits(*logits), bits(want)) << label;
    for (float l : *logits) {
      EXPECT_LE(l, 30.0f);
      EXPECT_GE(l, -30.0f);
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*logits)[0]), 0u) << "a logit of +0 stays +0";
  }
}

// ---- one attention layer whose feed-forward block adds nothing -------------------

struct Rope {
  float base;
  std::optional<float> partial;
};

std::vector<float> rotated(std::vector<float> v, std::uint64_t hd, std::uint64_t pos, Rope r) {
  const Status st = r.partial ? ops::rope_half_proportional(v, hd, pos, *r.partial, r.base)
                              : ops::rope_half(v, hd, pos, r.base);
  EXPECT_TRUE(st.has_value());
  return v;
}

const AttentionOp& op_of(const Session& s, std::size_t i) {
  return std::get<AttentionOp>(s.weights.layers[i].op);
}

std::vector<float> layer_input(const Session& s, std::uint32_t token) {
  return hand::family_norm(s, embedding_row(s, token), s.weights.layers[0].attn_norm);
}

// The key row layer 0 appends: projection, plain k_norm, rotation.
std::vector<float> key_row(const Session& s, std::uint32_t token, std::uint64_t pos, Rope r) {
  const AttentionOp& op = op_of(s, 0);
  std::vector<float> k = product(layer_input(s, token), *op.k_proj, kG.kv_dim(), kG.h);
  if (op.k_norm) k = hand::plain_norm(k, *op.k_norm);
  return rotated(std::move(k), kG.hd, pos, r);
}

// The value row layer 0 appends: plain v_norm, or unit RMS per head on Gemma-4.
std::vector<float> value_row(const Session& s, std::uint32_t token) {
  const AttentionOp& op = op_of(s, 0);
  std::vector<float> v = product(layer_input(s, token), *op.v_proj, kG.kv_dim(), kG.h);
  if (op.v_norm) return hand::plain_norm(v, *op.v_norm);
  if (s.is_gemma4) return hand::plain_norm(v, std::vector<float>(kG.hd, 1.0f));
  return v;
}

// Logits of a one-layer model whose feed-forward block adds zero, attending
// with the query of `token` at `pos` over the given cache rows.
std::vector<float> one_layer_logits(const Session& s, std::uint32_t token, std::uint64_t pos,
                                    std::span<const float> keys, std::span<const float> values,
                                    Rope r, float scale) {
  const AttentionOp& op = op_of(s, 0);
  std::vector<float> q = product(layer_input(s, token), op.q_proj, kG.q_dim(), kG.h);
  if (op.q_norm) q = hand::plain_norm(q, *op.q_norm);
  q = rotated(std::move(q), kG.hd, pos, r);
  const std::vector<float> a =
      ops::attention_with_scale(q, keys, values, kG.heads, kG.n_kv, kG.hd, scale).value();
  const std::vector<float> out = product(a, op.o_proj, kG.h, kG.q_dim());
  std::vector<float> x = embedding_row(s, token);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + out[i];
  return head_logits(s, x);
}

Session one_attention_layer(AttnKind kind) {
  Session s = hand::bare_session(kG);
  hand::add_layer(s, hand::layer_shell(kG, 10, hand::attention_op(kG, kind, 20),
                                       hand::dense_ffn(kG, 30, /*zero_down=*/true)));
  return s;
}

// A state whose layer-0 caches already hold `rows` rows; the position follows.
DecodeState prefilled(const Session& s, std::uint64_t rows, std::uint64_t seed) {
  DecodeState st = s.fresh_decode_state();
  st.k_cache[0] = seeded(rows * kG.kv_dim(), seed, 2.0f);
  st.v_cache[0] = seeded(rows * kG.kv_dim(), seed + 1, 2.0f);
  st.position = rows;
  return st;
}

std::vector<float> last_row(const std::vector<float>& cache) {
  return {cache.end() - static_cast<std::ptrdiff_t>(kG.kv_dim()), cache.end()};
}

TEST(ForwardAttention, RotaryChoiceAndScoreScaleByFamilyAndKind) {
  struct Case {
    const char* label;
    bool gemma4;
    AttnKind kind;
    std::optional<float> partial;
    Rope want;
  };
  const std::optional<float> none;
  const Case cases[] = {
      {"other family, Full", false, AttnKind::Full, 0.25f, {500.0f, none}},
      {"other family, Sliding", false, AttnKind::Sliding, 0.25f, {500.0f, none}},
      {"Gemma-4 Sliding ignores rope_theta", true, AttnKind::Sliding, 0.25f, {10000.0f, none}},
      {"Gemma-4 Full, factor 0.25", true, AttnKind::Full, 0.25f, {1e6f, 0.25f}},
      {"Gemma-4 Full, factor 1", true, AttnKind::Full, 1.0f, {1e6f, none}},
      {"Gemma-4 Full, no factor", true, AttnKind::Full, none, {1e6f, none}},
      {"Gemma-4 Full, factor 0", true, AttnKind::Full, 0.0f, {1e6f, none}},
  };
  const std::uint64_t pos = 3;
  const std::uint32_t token = 2;
  for (const auto& c : cases) {
    Session s = one_attention_layer(c.kind);
    s.is_gemma4 = c.gemma4;
    s.config.rope_theta = 500.0f;
    s.config.partial_rotary_factor = c.partial;
    DecodeState st = prefilled(s, pos, 40);
    auto logits = s.forward_step_with(st, token);
    ASSERT_TRUE(logits.has_value()) << c.label << ": " << logits.error().fmt();
    EXPECT_EQ(st.position, pos + 1) << c.label;
    ASSERT_EQ(st.k_cache[0].size(), (pos + 1) * kG.kv_dim()) << c.label;
    EXPECT_EQ(bits(last_row(st.k_cache[0])), bits(key_row(s, token, pos, c.want))) << c.label;
    EXPECT_EQ(bits(last_row(st.v_cache[0])), bits(value_row(s, token))) << c.label;

    // Gemma-4 scores are unscaled; other families use 1/sqrt(head_dim).
    const float scale = c.gemma4 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(kG.hd));
    const float other = c.gemma4 ? 1.0f / std::sqrt(static_cast<float>(kG.hd)) : 1.0f;
    const auto want = one_layer_logits(s, token, pos, st.k_cache[0], st.v_cache[0], c.want, scale);
    EXPECT_EQ(bits(*logits), bits(want)) << c.label;
    ASSERT_NE(bits(want),
              bits(one_layer_logits(s, token, pos, st.k_cache[0], st.v_cache[0], c.want, other)))
        << c.label << ": the scale must show";
    // Where the rule departs from plain rotation at rope_theta, it must show too.
    if (c.want.base != 500.0f || c.want.partial) {
      ASSERT_NE(bits(key_row(s, token, pos, c.want)), bits(key_row(s, token, pos, {500.0f, none})))
          << c.label;
    }
  }
}

// Query and key norms are plain (x * inv * w) even in a (1+w) family, and each
// projection gets its own weight.
TEST(ForwardAttention, QueryAndKeyNormsArePlainAndTheirOwn) {
  Session s = one_attention_layer(AttnKind::Full);
  s.gemma_norm = true;
  AttentionOp& op = std::get<AttentionOp>(s.weights.layers[0].op);
  op.q_norm = hand::norm_weight(kG.hd, 51);
  op.k_norm = hand::norm_weight(kG.hd, 52);
  op.v_norm = hand::norm_weight(kG.hd, 53);
  const Rope r{s.config.rope_theta, std::nullopt};
  const std::uint64_t pos = 2;
  DecodeState st = prefilled(s, pos, 54);
  auto logits = s.forward_step_with(st, 3);
  ASSERT_TRUE(logits.has_value()) << logits.error().fmt();
  const std::vector<float> k = last_row(st.k_cache[0]);
  EXPECT_EQ(bits(k), bits(key_row(s, 3, pos, r)));
  EXPECT_EQ(bits(last_row(st.v_cache[0])), bits(value_row(s, 3)));
  const float scale = 1.0f / std::sqrt(static_cast<float>(kG.hd));
  EXPECT_EQ(bits(*logits),
            bits(one_layer_logits(s, 3, pos, st.k_cache[0], st.v_cache[0], r, scale)));

  // Keys under the query norm, under no norm, or in the (1+w) form all differ.
  const std::vector<float> raw = product(layer_input(s, 3), *op.k_proj, kG.kv_dim(), kG.h);
  for (const auto& wrong :
       {rotated(hand::plain_norm(raw, *op.q_norm), kG.hd, pos, r), rotated(raw, kG.hd, pos, r),
        rotated(ops::rms_norm_gemma(raw, *op.k_norm, 1e-6f).value(), kG.hd, pos, r)}) {
    EXPECT_NE(bits(k), bits(wrong));
  }
}

// The head size is the configured one (global_head_dim on a Full layer) when
// it times the head count is q_dim, else q_dim / heads; the q_norm message shows it.
TEST(ForwardAttention, HeadSizeRule) {
  struct Case {
    const char* label;
    AttnKind kind;
    std::optional<std::uint64_t> global, head;
    std::uint64_t heads, q_dim, want;
  };
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // The Gemma-4 sizes scaled down by 64: global 512 -> 8, head 256 -> 4, 8 heads -> 2.
  const Case cases[] = {
      {"Full, q_dim 4096 / 64", AttnKind::Full, 8, 4, 2, 16, 8},
      {"Full, q_dim 2048 / 64: q_dim / heads", AttnKind::Full, 8, 2, 2, 8, 4},
      {"Sliding uses head_dim", AttnKind::Sliding, 8, 4, 2, 8, 4},
      {"Full without global size", AttnKind::Full, std::nullopt, 6, 2, 12, 6},
      {"no configured size", AttnKind::Full, std::nullopt, std::nullopt, 2, 12, 6},
      // 2^63 * 2 wraps to 0 = q_dim, but the product is not q_dim.
      {"overflowing candidate", AttnKind::Full, huge, 4, 2, 0, 0},
  };
  for (const auto& c : cases) {
    Session s = one_attention_layer(c.kind);
    s.is_gemma4 = true;
    s.config.global_head_dim = c.global;
    s.config.head_dim = c.head;
    s.config.num_attention_heads = c.heads;
    AttentionOp& op = std::get<AttentionOp>(s.weights.layers[0].op);
    op.q_proj = mat(seeded(c.q_dim * kG.h, 60));
    op.o_proj = mat(seeded(kG.h * c.q_dim, 61));
    op.q_norm = std::vector<float>(1, 1.0f);
    DecodeState st = s.fresh_decode_state();
    auto r = s.forward_step_with(st, 1);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message, "q_norm len 1 != head_dim " + std::to_string(c.want)) << c.label;
  }
}

TEST(ForwardAttention, SlidingWindowReadsTheLastRowsOnly) {
  struct Case {
    const char* label;
    AttnKind kind;
    std::optional<std::uint64_t> window;
    std::uint64_t rows_read;
  };
  const std::uint64_t pos = 1000;
  const Case cases[] = {
      {"Sliding, window 512", AttnKind::Sliding, 512, 512},
      {"Full ignores the window", AttnKind::Full, 512, pos + 1},
      {"Sliding, window 0", AttnKind::Sliding, 0, pos + 1},
      {"Sliding, no window", AttnKind::Sliding, std::nullopt, pos + 1},
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(kG.hd));
  const auto tail = [&](const std::vector<float>& cache, std::uint64_t rows) {
    return std::span<const float>(cache).last(rows * kG.kv_dim());
  };
  for (const auto& c : cases) {
    Session s = one_attention_layer(c.kind);
    s.config.sliding_window = c.window;
    DecodeState st = prefilled(s, pos, 70);
    auto logits = s.forward_step_with(st, 1);
    ASSERT_TRUE(logits.has_value()) << c.label << ": " << logits.error().fmt();
    EXPECT_EQ(st.position, pos + 1) << c.label;
    ASSERT_EQ(st.k_cache[0].size(), (pos + 1) * kG.kv_dim())
        << c.label << ": caches keep every row";
    const Rope r{s.config.rope_theta, std::nullopt};
    const auto want = one_layer_logits(s, 1, pos, tail(st.k_cache[0], c.rows_read),
                                       tail(st.v_cache[0], c.rows_read), r, scale);
    EXPECT_EQ(bits(*logits), bits(want)) << c.label;
  }
  // The cases tell apart: the last 512 rows alone give other logits than all rows.
  Session s = one_attention_layer(AttnKind::Sliding);
  s.config.sliding_window = 512;
  DecodeState st = prefilled(s, pos, 70);
  ASSERT_TRUE(s.forward_step_with(st, 1).has_value());
  const Rope r{s.config.rope_theta, std::nullopt};
  ASSERT_NE(bits(one_layer_logits(s, 1, pos, tail(st.k_cache[0], 512), tail(st.v_cache[0], 512), r,
                                  scale)),
            bits(one_layer_logits(s, 1, pos, st.k_cache[0], st.v_cache[0], r, scale)));
}

// ---- key/value sharing -------------------------------------------------------------

// Layers 0 and 1 produce rows and add nothing to the residual stream; layer 2
// reads the rows of the latest producer of its own kind, including the one
// appended in the same step. The same model with layer 2 producing its own rows
// from that producer's projections and norm must give the same logits.
TEST(ForwardAttention, ConsumerReadsTheLatestProducerOfItsKindFromTheSameStep) {
  struct Case {
    const char* label;
    AttnKind kinds[3];
    std::size_t source;
  };
  const AttnKind S = AttnKind::Sliding, F = AttnKind::Full;
  const Case cases[] = {{"latest of two Sliding producers", {S, S, S}, 1},
                        {"the Full producer before a Sliding one", {F, S, F}, 0}};
  for (const auto& c : cases) {
    const auto model = [&c](bool share) {
      Session s = hand::bare_session(kG);
      for (int i = 0; i < 2; ++i) {
        AttentionOp op = hand::attention_op(kG, c.kinds[i], 100 + 10 * i);
        op.o_proj = mat(std::vector<float>(kG.h * kG.q_dim(), 0.0f));
        hand::add_layer(s, hand::layer_shell(kG, 200 + 10 * i, op, hand::dense_ffn(kG, 300, true)));
      }
      AttentionOp op = hand::attention_op(kG, c.kinds[2], 400, /*producer=*/false);
      if (!share) {
        op.k_proj = op_of(s, c.source).k_proj;
        op.v_proj = op_of(s, c.source).v_proj;
      }
      LayerWeights l = hand::layer_shell(kG, 500, op, hand::dense_ffn(kG, 600));
      l.attn_norm = s.weights.layers[c.source].attn_norm;
      hand::add_layer(s, std::move(l));
      return s;
    };
    Session consumer = model(true);
    Session producer = model(false);
    DecodeState a = consumer.fresh_decode_state();
    DecodeState b = producer.fresh_decode_state();
    const std::uint32_t tokens[] = {1, 3, 0};
    for (std::size_t step = 0; step < std::size(tokens); ++step) {
      auto la = consumer.forward_step_with(a, tokens[step]);
      auto lb = producer.forward_step_with(b, tokens[step]);
      ASSERT_TRUE(la.has_value()) << c.label << ": " << la.error().fmt();
      ASSERT_TRUE(lb.has_value()) << c.label << ": " << lb.error().fmt();
      EXPECT_EQ(bits(*la), bits(*lb)) << c.label << ", step " << step;
      const std::size_t rows = (step + 1) * kG.kv_dim();
      EXPECT_EQ(a.position, step + 1) << c.label;
      EXPECT_EQ(a.k_cache[0].size(), rows) << c.label;
      EXPECT_EQ(a.k_cache[1].size(), rows) << c.label;
      EXPECT_TRUE(a.k_cache[2].empty()) << c.label << ": a consumer stores nothing";
      EXPECT_TRUE(a.v_cache[2].empty()) << c.label << ": a consumer stores nothing";
      EXPECT_EQ(a.producer(c.kinds[2]), c.source) << c.label;
      EXPECT_EQ(a.producer(c.kinds[1]), 1u) << c.label;
      EXPECT_EQ(b.k_cache[2], a.k_cache[c.source]) << c.label;
      EXPECT_EQ(b.producer(c.kinds[2]), 2u) << c.label;
    }
    // Reading the other producer's rows would change the result.
    ASSERT_NE(a.k_cache[0], a.k_cache[1]) << c.label;
  }
}

// ---- Gated DeltaNet gate ---------------------------------------------------------------

// One Gated DeltaNet layer with one head of width 2 and a kernel of one unit tap,
// so the convolution passes its input through; the `a` row of in_proj_ba is zero,
// so the softplus argument t is dt_bias exactly.
Session delta_layer(float dt_bias) {
  Session s = hand::bare_session(kG);
  GatedDeltaNetOp op = hand::delta_op(kG, 1, 1, 2, 1, 80);
  op.conv1d = std::vector<float>(6, 1.0f);
  std::vector<float> ba = seeded(2 * kG.h, 81, 1.0f);
  for (std::size_t j = kG.h; j < 2 * kG.h; ++j) ba[j] = 0.0f;
  op.in_proj_ba = mat(ba);
  op.a_log = {logf(0.01f)};
  op.dt_bias = {dt_bias};
  hand::add_layer(s, hand::layer_shell(kG, 82, op, hand::dense_ffn(kG, 83)));
  return s;
}

float silu(float u) {
  return u / (1.0f + expf(-u));
}

// The recurrent state after one more step, from the formulas.
std::vector<float> delta_state_after(const Session& s, std::vector<float> state,
                                     std::uint32_t token) {
  const auto& op = std::get<GatedDeltaNetOp>(s.weights.layers[0].op);
  const std::vector<float> hn =
      hand::family_norm(s, embedding_row(s, token), s.weights.layers[0].attn_norm);
  const std::vector<float> y = product(hn, op.in_proj_qkvz, 8, kG.h);
  std::vector<float> cv(y.begin(), y.begin() + 6);  // one unit tap: the input itself
  for (float& v : cv) v = silu(v);
  const std::vector<float> ba = product(hn, op.in_proj_ba, 2, kG.h);
  const float beta = 1.0f / (1.0f + expf(-ba[0]));
  const float t = ba[1] + op.dt_bias[0];
  const float sp = t > 20.0f ? t : logf(expf(t) + 1.0f);
  const float g = expf(sp * -expf(op.a_log[0]));
  const float gs[1] = {g}, betas[1] = {beta};
  const ops::GatedDeltaArgs args{.q = std::span<const float>(cv).subspan(0, 2),
                                 .k = std::span<const float>(cv).subspan(2, 2),
                                 .v = std::span<const float>(cv).subspan(4, 2),
                                 .g = gs,
                                 .beta = betas,
                                 .state = state,
                                 .heads = 1,
                                 .dk = 2,
                                 .dv = 2};
  EXPECT_TRUE(ops::gated_delta_step(args).has_value());
  return state;
}

TEST(ForwardDeltaNet, SoftplusIsTheArgumentAboveTwenty) {
  // Above 20 the logarithmic form would overflow to infinity and zero the gate.
  ASSERT_TRUE(std::isinf(logf(expf(100.0f) + 1.0f)));
  for (const float dt : {20.0f, 100.0f, 3.0f, -50.0f}) {
    Session s = delta_layer(dt);
    DecodeState st = s.fresh_decode_state();
    ASSERT_TRUE(st.conv_state[0].has_value() && st.conv_state[0]->empty());
    std::vector<float> want(4, 0.0f);
    // The gate acts from the second step on, once the state holds something.
    for (std::uint32_t token : {1u, 2u, 3u}) {
      ASSERT_TRUE(s.forward_step_with(st, token).has_value()) << dt;
      want = delta_state_after(s, want, token);
      ASSERT_TRUE(st.delta_state[0].has_value());
      EXPECT_EQ(bits(*st.delta_state[0]), bits(want)) << "dt_bias " << dt << " token " << token;
    }
  }
}

// ---- which field each product of a step feeds --------------------------------------------

TEST(ForwardTimings, MixerFfnAndHeadProductsInTheirFields) {
  for (const bool profiling : {false, true}) {
    Session s = one_attention_layer(AttnKind::Full);
    s.weights.layers[0].ffn = hand::dense_ffn(kG, 90);
    s.profiling = profiling;
    DecodeState st = s.fresh_decode_state();
    ASSERT_TRUE(s.forward_step_with(st, 1).has_value());
    EXPECT_EQ(s.timings.prefill_ms, 0.0);
    EXPECT_EQ(s.timings.decode_ms, 0.0);
    if (!profiling) {
      EXPECT_EQ(s.timings.mixer_matmul_ms, 0.0);
      EXPECT_EQ(s.timings.ffn_matmul_ms, 0.0);
      EXPECT_EQ(s.timings.head_matmul_ms, 0.0);
      continue;
    }
    EXPECT_GT(s.timings.mixer_matmul_ms, 0.0);
    EXPECT_GT(s.timings.ffn_matmul_ms, 0.0);
    EXPECT_GT(s.timings.head_matmul_ms, 0.0);
  }
  // Without layers only the head is multiplied.
  Session bare = hand::bare_session();
  bare.profiling = true;
  DecodeState st = bare.fresh_decode_state();
  ASSERT_TRUE(bare.forward_step_with(st, 1).has_value());
  EXPECT_EQ(bare.timings.mixer_matmul_ms, 0.0);
  EXPECT_EQ(bare.timings.ffn_matmul_ms, 0.0);
  EXPECT_GT(bare.timings.head_matmul_ms, 0.0);
}

}  // namespace
}  // namespace vemo
