// Feed-forward blocks (dense gated, mixture of experts) and per-layer
// embeddings (the inputs of a step and their injection), each compared bit for
// bit with the formulas written out here over the kernel operators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/hadamard.h"
#include "ops/moe.h"
#include "ops/norm.h"
#include "session/hand_session.h"
#include "session/session.h"

namespace vemo {
namespace {

namespace hand = test::hand;

using hand::bits;
using hand::mat;
using hand::product;
using hand::seeded;

// This is the hidden width for every hand-built weight in the file. The expected formulas size
// their products with it, and the cases pass it to apply_ffn.
constexpr std::uint64_t kH = 8;

// ---- dense block -------------------------------------------------------------

std::vector<float> dense_want(const DenseFfn& f, std::span<const float> x, bool gelu) {
  // The gate holds inter rows of kH values, so a 16-value gate gives an intermediate width of 2.
  const std::uint64_t inter = f.gate.len() / kH;
  // product(x, w, out, in) maps each row of in values to out values. Gate and up widen each row of
  // kH to inter, and down maps it back to kH.
  const std::vector<float> g = product(x, f.gate, inter, kH);
  const std::vector<float> u = product(x, f.up, inter, kH);
  const std::vector<float> a = gelu ? ops::geglu(g, u).value() : ops::swiglu(g, u).value();
  return product(a, f.down, kH, inter);
}

TEST(DenseFfn, GegluWithTheGeluFlagElseSwiglu) {
  const hand::Geometry g;
  const FfnWeights ffn = hand::dense_ffn(g, 10);
  const DenseFfn& dense = std::get<FfnWeights::Dense>(ffn);
  const std::vector<float> x = seeded(3 * kH, 11, 2.0f);  // three rows in one call
  // The two activations must differ on this input; otherwise the loop could not tell which one the
  // session applied.
  ASSERT_NE(bits(dense_want(dense, x, true)), bits(dense_want(dense, x, false)));
  for (const bool gelu : {false, true}) {
    Session s = hand::bare_session(g);
    s.use_gelu = gelu;
    auto y = s.apply_ffn(ffn, x, kH);
    ASSERT_TRUE(y.has_value()) << y.error().fmt();
    // bits compares raw float patterns, so the session must follow the same operations in the same
    // order as dense_want.
    EXPECT_EQ(bits(*y), bits(dense_want(dense, x, gelu))) << "use_gelu " << gelu;
  }
}

// A gate or up matrix still under its rotation goes through the rotated-domain
// layer, alone or with the other: the block is then its three products and
// the activation one after the other.
TEST(DenseFfn, RotatedGateOrUpTakesTheRotatedLayer) {
  const hand::Geometry g;
  const std::vector<float> x = seeded(3 * kH, 12, 2.0f);
  struct Case {
    const char* label;
    std::optional<std::uint64_t> gate, up;
  };
  // Each case sets a rotation on the gate, the up matrix or both, and leaves the down matrix
  // plain.
  const Case cases[] = {{"gate", 7u, std::nullopt}, {"up", std::nullopt, 9u}, {"both", 7u, 9u}};
  for (const Case& c : cases) {
    FfnWeights ffn = hand::dense_ffn(g, 20);
    DenseFfn& dense = std::get<FfnWeights::Dense>(ffn);
    dense.gate.rotation = c.gate;
    dense.up.rotation = c.up;
    const auto product_of = [&](const MatWeight& w) {
      // A rotated weight goes through ops::hdm_linear on its raw data, and an unrotated one
      // through the plain product.
      return w.rotation ? ops::hdm_linear(x, *w.data, g.inter, kH, *w.rotation).value()
                        : product(x, w, g.inter, kH);
    };
    const std::vector<float> a = ops::swiglu(product_of(dense.gate), product_of(dense.up)).value();
    const std::vector<float> want = product(a, dense.down, kH, g.inter);
    // The rotation must change the result; otherwise a session that ignored it would still pass.
    ASSERT_NE(bits(want), bits(dense_want(dense, x, false))) << c.label << ": the rotation shows";
    Session s = hand::bare_session(g);
    auto y = s.apply_ffn(ffn, x, kH);
    ASSERT_TRUE(y.has_value()) << c.label << ": " << y.error().fmt();
    EXPECT_EQ(bits(*y), bits(want)) << c.label;
  }
}

TEST(DenseFfn, FailuresInCheckOrder) {
  struct Case {
    const char* label;
    std::size_t gate, up, down, x;
    ErrorKind kind;
    std::string message;
  };
  // hidden 8, intermediate 2 when well formed (16, 16, 16).
  const Case cases[] = {
      {"gate not a multiple, up wrong too", 12, 5, 16, 8, ErrorKind::ShapeMismatch,
       "dense gate len not divisible by hidden"},
      {"gate of length 0", 0, 0, 0, 8, ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch"},
      {"up length", 16, 24, 16, 8, ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch"},
      {"down length", 16, 16, 24, 8, ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch"},
      {"x not whole rows: the product's error", 16, 16, 16, 7, ErrorKind::ShapeMismatch,
       "linear x len 7 not divisible by in_f 8"},
  };
  // At hidden 8, weights of 16 values give an intermediate width of 2. In the first case a gate of
  // 12 is reported before up's wrong length, so gate divisibility is checked first. A zero-length
  // gate passes that test, since 0 / 8 leaves no remainder, yet fails the shape check. With
  // well-formed weights, x of 7 values reaches the product, and the product's own message comes
  // through.
  for (const auto& c : cases) {
    Session s = hand::bare_session();
    const FfnWeights ffn =
        FfnWeights::Dense{mat(seeded(c.gate, 1)), mat(seeded(c.up, 2)), mat(seeded(c.down, 3))};
    auto y = s.apply_ffn(ffn, seeded(c.x, 4), kH);
    ASSERT_FALSE(y.has_value()) << c.label;
    EXPECT_EQ(y.error().kind, c.kind) << c.label;
    EXPECT_EQ(y.error().message, c.message) << c.label;
  }
}

// ---- mixture of experts ----------------------------------------------------------

// Experts of intermediate width 2 (expert e's values from seed 100 + 10 e).
MoeFfn experts(std::size_t count, std::uint64_t top_k, bool sigmoid) {
  // The router has count rows of kH values, one logit per expert.
  MoeFfn moe;
  moe.router = mat(seeded(count * kH, 90, 1.5f));
  for (std::size_t e = 0; e < count; ++e) {
    // Gate, up and down of expert e take seeds s, s + 1 and s + 2, so expert 1 uses 110, 111 and
    // 112.
    const std::uint64_t s = 100 + 10 * e;
    moe.experts.push_back(
        {mat(seeded(2 * kH, s)), mat(seeded(2 * kH, s + 1)), mat(seeded(kH * 2, s + 2))});
  }
  moe.top_k = top_k;
  moe.use_sigmoid = sigmoid;
  return moe;
}

std::vector<float> expert_out(const ExpertWeights& e, std::span<const float> x) {
  const std::vector<float> g = product(x, e.gate, 2, kH);
  const std::vector<float> u = product(x, e.up, 2, kH);
  // Every expert uses SwiGLU, whatever the session's GELU flag says.
  return product(ops::swiglu(g, u).value(), e.down, kH, 2);
}

// acc = o * w + acc over the experts in the given order.
std::vector<float> weighted_sum(const MoeFfn& moe, std::span<const float> x,
                                const std::vector<std::uint64_t>& order,
                                const std::vector<float>& weights) {
  std::vector<float> acc(kH, 0.0f);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::vector<float> o = expert_out(moe.experts[order[i]], x);
    // The bit comparisons hold only if the session forms this sum in the same way and in the same
    // order.
    for (std::size_t j = 0; j < kH; ++j) acc[j] = o[j] * weights[i] + acc[j];
  }
  return acc;
}

// top_k above the expert count: every expert runs, best score first, and the
// weighted outputs are summed in that order. Experts stay SwiGLU under the
// GELU flag.
TEST(MoeFfn, AllExpertsInScoreOrderWhenTopKExceedsTheCount) {
  const std::vector<float> x = seeded(kH, 7, 2.0f);
  for (const bool sigmoid : {false, true}) {
    // There are 3 experts and top_k is 5, so routing can return no more than the 3 that exist.
    const MoeFfn moe = experts(3, 5, sigmoid);
    const std::vector<float> logits = product(x, moe.router, 3, kH);
    // The route pairs the chosen expert indices, best first, with their weights.
    const auto route = ops::moe_topk_route(logits, 5, sigmoid).value();
    ASSERT_EQ(route.first.size(), 3u);
    // The fixture must route out of index order for the test to mean anything.
    ASSERT_NE(route.first, (std::vector<std::uint64_t>{0, 1, 2}));
    const std::vector<float> want = weighted_sum(moe, x, route.first, route.second);
    // Summing in index order must give other bits (checked for softmax routing).
    if (!sigmoid) {
      std::vector<std::uint64_t> by_index = {0, 1, 2};
      std::vector<float> w_by_index(3);
      // This lays out the routed weights by expert index, so the same terms are summed in a
      // different order.
      for (std::size_t i = 0; i < 3; ++i) w_by_index[route.first[i]] = route.second[i];
      ASSERT_NE(bits(weighted_sum(moe, x, by_index, w_by_index)), bits(want));
    }
    for (const bool gelu : {false, true}) {
      Session s = hand::bare_session();
      s.use_gelu = gelu;
      auto y = s.apply_ffn(FfnWeights::Moe{moe}, x, kH);
      ASSERT_TRUE(y.has_value()) << y.error().fmt();
      EXPECT_EQ(bits(*y), bits(want)) << "sigmoid " << sigmoid << " gelu " << gelu;
    }
  }
}

// Expert 1 has a gate of 17 values: it fails only when the routing picks it.
TEST(MoeFfn, MalformedExpertFailsOnlyWhenChosen) {
  // With x a unit vector on the first coordinate, each expert's logit is the first value of its
  // router row.
  const std::vector<float> x = {1, 0, 0, 0, 0, 0, 0, 0};
  for (const int chosen : {0, 1}) {
    MoeFfn moe = experts(2, 1, false);
    moe.experts[1].gate = mat(seeded(17, 5));
    std::vector<float> router(2 * kH, 0.0f);
    router[chosen * kH] = 3.0f;  // logit 3 for the chosen expert, 0 for the other
    moe.router = mat(router);
    Session s = hand::bare_session();
    s.profiling = true;
    auto y = s.apply_ffn(FfnWeights::Moe{moe}, x, kH);
    if (chosen == 0) {
      ASSERT_TRUE(y.has_value()) << y.error().fmt();
      // Routing with top_k 1 picks one expert, which carries the whole weight of 1.
      EXPECT_EQ(bits(*y), bits(weighted_sum(moe, x, {0}, {1.0f})));
      continue;
    }
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error().kind, ErrorKind::ShapeMismatch);
    // Seventeen values cannot split into rows of 8, and this is only found once expert 1 is routed
    // to.
    EXPECT_EQ(y.error().message, "expert gate len not divisible by hidden");
  }
}

TEST(MoeFfn, RoutingErrorsPassThrough) {
  // Both a top_k of 0 and an empty expert list fail inside ops::moe_topk_route, and apply_ffn
  // returns that kind and message unchanged.
  const std::string message = "moe_topk_route: num_experts and top_k must be > 0";
  Session s = hand::bare_session();
  auto zero_k = s.apply_ffn(FfnWeights::Moe{experts(2, 0, true)}, seeded(kH, 1), kH);
  ASSERT_FALSE(zero_k.has_value());
  EXPECT_EQ(zero_k.error().kind, ErrorKind::InvalidParam);
  EXPECT_EQ(zero_k.error().message, message);
  auto none = s.apply_ffn(FfnWeights::Moe{experts(0, 1, false)}, seeded(kH, 1), kH);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidParam);
  EXPECT_EQ(none.error().message, message);
}

// ---- per-layer embeddings ------------------------------------------------------------

constexpr std::uint64_t kLayers = 2;
constexpr std::uint64_t kD = 3;
// Each token has 6 per-layer input values: 3 for each of the 2 layers. The table therefore holds 5
// × 6 = 30 values.
constexpr std::uint64_t kP = kLayers * kD;
constexpr std::uint64_t kTableRows = 5;

// Two attention layers with per-layer embeddings of width 3 and a table of 5 rows.
Session ple_session() {
  const hand::Geometry g;
  Session s = hand::bare_session(g);
  for (std::uint64_t i = 0; i < kLayers; ++i) {
    LayerWeights l = hand::layer_shell(
        g, 10 + i, hand::attention_op(g, AttnKind::Full, 20 + 10 * i), hand::dense_ffn(g, 40));
    // Each layer's weights are a gate from kH to kD, a projection back from kD to kH and a post
    // norm of kH.
    l.ple = LayerPle{mat(seeded(kD * kH, 50 + 10 * i, 1.5f)), mat(seeded(kH * kD, 51 + 10 * i)),
                     hand::norm_weight(kH, 52 + 10 * i)};
    hand::add_layer(s, std::move(l));
  }
  // The model-level parts are the table, a projection from kH to kP and a projection norm of kD
  // values.
  s.weights.ple_model =
      PleModel{std::make_shared<const std::vector<float>>(seeded(kTableRows * kP, 60)),
               mat(seeded(kP * kH, 61)), hand::norm_weight(kD, 62), kD};
  return s;
}

std::vector<float> ple_inputs_want(const Session& s, const std::vector<std::uint32_t>& ids,
                                   std::span<const float> x) {
  const PleModel& m = *s.weights.ple_model;
  // 30 values / 6 per row gives 5 rows. Ids wrap modulo that count, so ids 7 and 12 both read row
  // 2.
  const std::uint64_t rows = m.embed->size() / kP;
  const float row_scale = std::sqrt(static_cast<float>(kD));
  std::vector<float> e(ids.size() * kP);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    for (std::uint64_t j = 0; j < kP; ++j) {
      e[t * kP + j] = (*m.embed)[(ids[t] % rows) * kP + j] * row_scale;
    }
  }
  // Each token's hidden row is projected to kP values, then scaled by 1 / sqrt(8).
  std::vector<float> p = product(x, m.proj, kP, kH);
  const float proj_scale = 1.0f / std::sqrt(static_cast<float>(kH));
  for (float& v : p) v = v * proj_scale;
  // The norm weight has kD values, so each layer's slice of 3 is normalised on its own.
  std::vector<float> n = hand::plain_norm(p, m.proj_norm);  // plain in every family
  // The projected and table halves are added slot by slot, then multiplied by one fixed factor.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = (n[i] + e[i]) * 0.70710677f;
  return n;
}

TEST(PleInputs, TableHalfAndProjectedHalfPerToken) {
  // Ids 7 and 12 lie past the table's 5 rows: rows 2 and 2.
  const std::vector<std::uint32_t> ids = {1, 7, 12, 4};
  const std::vector<float> x = seeded(ids.size() * kH, 70, 2.0f);
  // The projection norm is plain in every family, so both values of gemma_norm must match the same
  // formula.
  for (const bool gemma : {false, true}) {
    Session s = ple_session();
    s.gemma_norm = gemma;
    auto r = s.compute_ple_inputs(ids, x);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    // The outer result reports success, and the inner optional is set because the session has a
    // per-layer model.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(bits(**r), bits(ple_inputs_want(s, ids, x))) << "gemma_norm " << gemma;
  }
}

TEST(PleInputs, ZeroProjectionNormLeavesTheScaledTable) {
  Session s = ple_session();
  // A norm weight of zeros cancels the projected half. Only the table rows, scaled by sqrt(3) and
  // by the fixed factor, remain.
  s.weights.ple_model->proj_norm = std::vector<float>(kD, 0.0f);
  const std::vector<std::uint32_t> ids = {3, 0};
  auto r = s.compute_ple_inputs(ids, seeded(2 * kH, 71, 2.0f));
  ASSERT_TRUE(r.has_value() && r->has_value());
  const std::vector<float>& table = *s.weights.ple_model->embed;
  const float root_d = std::sqrt(static_cast<float>(kD));
  std::vector<float> want;
  for (std::uint32_t id : ids) {
    for (std::uint64_t j = 0; j < kP; ++j)
      want.push_back(table[id * kP + j] * root_d * 0.70710677f);
  }
  EXPECT_EQ(bits(**r), bits(want));
}

TEST(PleInputs, AbsentWithoutAModelAndFailuresByMessage) {
  Session plain = hand::bare_session();
  const std::vector<std::uint32_t> one = {1};
  // A session without a per-layer model succeeds with an empty optional rather than failing.
  auto none = plain.compute_ple_inputs(one, seeded(kH, 72));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Session s = ple_session();
  // Nine values are not one row of 8 for the single id.
  auto length = s.compute_ple_inputs(one, seeded(kH + 1, 73));
  ASSERT_FALSE(length.has_value());
  EXPECT_EQ(length.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(length.error().message, "PLE embed sequence length mismatch");

  // One value short of a whole row of P.
  s.weights.ple_model->embed = std::make_shared<const std::vector<float>>(seeded(kP - 1, 74));
  auto vocab = s.compute_ple_inputs(one, seeded(kH, 75));
  ASSERT_FALSE(vocab.has_value());
  EXPECT_EQ(vocab.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(vocab.error().message, "PLE embed vocab is 0");
}

// Row r of x pairs with token r of the inputs: layer li reads inputs
// r*P + li*d .. r*P + li*d + d - 1.
std::vector<float> apply_ple_want(const Session& s, std::vector<float> x, std::uint64_t li,
                                  std::span<const float> inputs) {
  // Row 1 of layer 1 reads inputs 6 + 3 to 6 + 5, that is slots 9 to 11.
  const LayerPle& ple = *s.weights.layers[li].ple;
  const std::uint64_t rows = x.size() / kH;
  const std::vector<float> g = product(x, ple.gate, kD, kH);
  std::vector<float> b(rows * kD);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t j = 0; j < kD; ++j) {
      b[r * kD + j] = ops::gelu_pytorch_tanh(g[r * kD + j]) * inputs[r * kP + li * kD + j];
    }
  }
  const std::vector<float> q = product(b, ple.proj, kH, kD);
  // family_norm picks the plain or (1 + w) form from s.gemma_norm.
  const std::vector<float> n = hand::family_norm(s, q, ple.post_norm);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + n[i];
  return x;
}

TEST(ApplyPle, TwoRowsReadTheirOwnTokensSliceOfTheLayer) {
  const std::vector<float> x = seeded(2 * kH, 80, 2.0f);
  const std::vector<float> inputs = seeded(2 * kP, 81, 1.5f);  // every slot distinct
  for (const bool gemma : {false, true}) {
    for (std::uint64_t li = 0; li < kLayers; ++li) {
      Session s = ple_session();
      s.gemma_norm = gemma;
      std::vector<float> y = x;
      const Status st = s.apply_ple(y, s.weights.layers[li], li, OptSpan(inputs), kH);
      ASSERT_TRUE(st.has_value()) << st.error().fmt();
      EXPECT_EQ(bits(y), bits(apply_ple_want(s, x, li, inputs)))
          << "layer " << li << " gemma_norm " << gemma;
    }
  }
  // With gemma_norm the post norm is the (1+w) form: the two must differ.
  Session plain = ple_session();
  Session gemma = ple_session();
  gemma.gemma_norm = true;
  // The loop over gemma_norm only means something if the two post-norm forms give different
  // results.
  ASSERT_NE(bits(apply_ple_want(plain, x, 1, inputs)), bits(apply_ple_want(gemma, x, 1, inputs)));
}

TEST(ApplyPle, NothingToAddLeavesXUnchanged) {
  Session s = ple_session();
  const std::vector<float> x = seeded(2 * kH, 82);
  const std::vector<float> inputs = seeded(2 * kP, 83);

  std::vector<float> y = x;
  ASSERT_TRUE(s.apply_ple(y, s.weights.layers[0], 0, std::nullopt, kH).has_value());
  EXPECT_EQ(bits(y), bits(x)) << "no inputs";

  LayerWeights bare = hand::layer_shell(hand::Geometry{}, 1,
                                        hand::attention_op(hand::Geometry{}, AttnKind::Full, 2),
                                        hand::dense_ffn(hand::Geometry{}, 3));
  // y still equals x here because the call without inputs left it unchanged.
  ASSERT_TRUE(s.apply_ple(y, bare, 0, OptSpan(inputs), kH).has_value());
  EXPECT_EQ(bits(y), bits(x)) << "layer without per-layer weights";

  // A failing norm comes after both products: x is still untouched.
  s.weights.layers[1].ple->post_norm = seeded(3, 84);
  const Status st = s.apply_ple(y, s.weights.layers[1], 1, OptSpan(inputs), kH);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "rms_norm: x length must be multiple of weight len");
  // The residual is added only after the norm succeeds, so a failure leaves y as it was.
  EXPECT_EQ(bits(y), bits(x)) << "failed norm";
}

// The model-level projection is untimed; the blocks' products go to Ffn.
TEST(FfnAndPleTimings, OnlyTheFfnFieldGrows) {
  Session s = ple_session();
  s.profiling = true;
  const std::vector<std::uint32_t> ids = {1, 2};
  const std::vector<float> x = seeded(2 * kH, 90);
  auto inputs = s.compute_ple_inputs(ids, x);
  ASSERT_TRUE(inputs.has_value() && inputs->has_value());
  // Computing the per-layer inputs runs products, yet every timing field stays at zero.
  EXPECT_EQ(s.timings.ffn_matmul_ms, 0.0);
  EXPECT_EQ(s.timings.mixer_matmul_ms, 0.0);
  EXPECT_EQ(s.timings.head_matmul_ms, 0.0);

  std::vector<float> y = x;
  ASSERT_TRUE(s.apply_ple(y, s.weights.layers[0], 0, OptSpan(**inputs), kH).has_value());
  const double after_ple = s.timings.ffn_matmul_ms;
  // The gate and projection products of apply_ple are counted as feed-forward time.
  EXPECT_GT(after_ple, 0.0);
  ASSERT_TRUE(s.apply_ffn(s.weights.layers[0].ffn, x, kH).has_value());
  // apply_ffn adds its own products to the same field, on top of the time apply_ple recorded.
  EXPECT_GT(s.timings.ffn_matmul_ms, after_ple);
  EXPECT_EQ(s.timings.mixer_matmul_ms, 0.0);
  EXPECT_EQ(s.timings.head_matmul_ms, 0.0);
  EXPECT_EQ(s.timings.prefill_ms, 0.0);
  EXPECT_EQ(s.timings.decode_ms, 0.0);
}

}  // namespace
}  // namespace vemo
