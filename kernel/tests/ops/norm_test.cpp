/*
 * Checks the norm, activation and rotary-position ops against scalar references written with one
 * float operation per line, comparing outputs bit for bit through the float_checks helpers. The
 * references fix the exact order of every multiply and add, so any reordering in the kernels,
 * including across thread counts in the pool tests, shows up as a bit difference. The error tests
 * pin the ShapeMismatch messages, the order in which each op checks its arguments, and that a
 * refused call leaves its input untouched. Later tests cover edge values, the buffer-writing forms
 * and the partial rotation done by rope_half_proportional.
 */
#include "ops/norm.h"
#include "support/float_checks.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo::ops {
namespace {

using testing::bits;
using testing::expect_same_bits;
using testing::random_floats;
using testing::run_on;

// --- scalar references, one rounding per operation --------------------------

std::vector<float> ref_rms(const std::vector<float>& x, const std::vector<float>& w, float eps,
                           bool gemma) {
  // w.size() is the row width; x holds x.size() / n rows, each normalised by its own mean square.
  const std::size_t n = w.size();
  std::vector<float> y(x.size());
  for (std::size_t r = 0; r < x.size() / n; ++r) {
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float sq = x[r * n + j] * x[r * n + j];
      s = s + sq;
    }
    // The row's mean square plus eps goes under the root, and the reciprocal is taken once so each
    // value is multiplied rather than divided; with eps 0 and a zero row this gives 1 / 0 = inf.
    const float m = s / static_cast<float>(n);
    const float root = std::sqrt(m + eps);
    const float inv = 1.0f / root;
    for (std::size_t j = 0; j < n; ++j) {
      // The gemma form scales by 1 + w, so a zero weight leaves the normalised value as it is.
      const float scale = gemma ? 1.0f + w[j] : w[j];
      const float xn = x[r * n + j] * inv;
      y[r * n + j] = xn * scale;
    }
  }
  return y;
}

float ref_gelu(float v) {
  // The tanh form of GELU, 0.5 v (1 + tanh(c2 (v + c1 v^3))), with the cube built as ((c1 v) v) v
  // in this fixed order so the rounding is reproducible.
  const float c1 = 0.044715f;
  const float c2 = 0.7978846f;
  const float t1 = c1 * v;
  const float t2 = t1 * v;
  const float t = t2 * v;
  const float tv = t + v;
  const float u = tv * c2;
  const float h = v * 0.5f;
  const float th = tanhf(u) + 1.0f;
  return th * h;
}

float ref_swiglu(float g, float u) {
  // g times the sigmoid of g, then times u; for g = -100, expf overflows to inf and the sigmoid
  // becomes exactly 0.
  const float ex = expf(-g);
  const float den = ex + 1.0f;
  const float sig = 1.0f / den;
  const float sg = sig * g;
  return sg * u;
}

// Turns pairs [0, pairs) of each head, the exponent over the full head width.
void ref_rope(std::vector<float>& x, std::uint64_t head_dim, std::uint64_t pos, float base,
              std::uint64_t pairs) {
  // Value i of each head is paired with value i + half, not with its neighbour.
  const std::uint64_t half = head_dim / 2;
  for (std::uint64_t h = 0; h < x.size() / head_dim; ++h) {
    for (std::uint64_t i = 0; i < pairs; ++i) {
      // The exponent 2i / head_dim is taken over the full head width even when fewer pairs turn,
      // so a partial rotation keeps each pair's own frequency.
      const float e = static_cast<float>(2 * i) / static_cast<float>(head_dim);
      const float freq = 1.0f / powf(base, e);
      // pos is converted to float first, so positions above 2^24 lose their low bits.
      const float angle = freq * static_cast<float>(pos);
      float sn = 0.0f, cs = 0.0f;
      sincosf(angle, &sn, &cs);
      float& a = x[h * head_dim + i];
      float& b = x[h * head_dim + i + half];
      const float a0 = a, b0 = b;
      // A plane rotation: a' = a cos - b sin, b' = a sin + b cos, with each product rounded on its
      // own before the add.
      const float ca = cs * a0, sb = sn * b0, sa = sn * a0, cb = cs * b0;
      a = ca - sb;
      b = sa + cb;
    }
  }
}

// --- errors ------------------------------------------------------------------

TEST(NormErrors, MessagesInTestOrder) {
  const float nan = std::nanf("");
  struct Case {
    std::string name;
    std::function<Status(std::vector<float>&)> call;
    std::size_t x_len;
    const char* message;
  };
  // Wraps a value-returning norm as a Status so every case has one call type; the weight is all
  // ones and only its length matters.
  auto norm = [](bool gemma, std::size_t w_len) {
    return [gemma, w_len](std::vector<float>& x) -> Status {
      const std::vector<float> w(w_len, 1.0f);
      auto r = gemma ? rms_norm_gemma(x, w, 1e-6f) : rms_norm(x, w, 1e-6f);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // The same wrapping for the gated activations, with the gate length set against the up length
  // given by x_len.
  auto gated = [](bool swi, std::size_t gate_len) {
    return [swi, gate_len](std::vector<float>& up) -> Status {
      const std::vector<float> gate(gate_len, 1.0f);
      auto r = swi ? swiglu(gate, up) : geglu(gate, up);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto rope = [](std::uint64_t head_dim) {
    return [head_dim](std::vector<float>& x) { return rope_half(x, head_dim, 3, 10000.0f); };
  };
  auto prop = [](std::uint64_t head_dim, float factor) {
    return [head_dim, factor](std::vector<float>& x) {
      return rope_half_proportional(x, head_dim, 3, factor, 10000.0f);
    };
  };
  // The "before x len" cases use an x length that would also fail the divisibility test, so they
  // show that the head_dim test runs first.
  const Case cases[] = {
      {"rms_norm empty w, empty x", norm(false, 0), 0,
       "rms_norm: x length must be multiple of weight len"},
      {"rms_norm empty w", norm(false, 0), 4, "rms_norm: x length must be multiple of weight len"},
      {"rms_norm 5 by 2", norm(false, 2), 5, "rms_norm: x length must be multiple of weight len"},
      {"gemma empty w", norm(true, 0), 0, "rms_norm_gemma: x length must be multiple of weight len"},
      {"gemma 5 by 2", norm(true, 2), 5, "rms_norm_gemma: x length must be multiple of weight len"},
      {"geglu 3 vs 4", gated(false, 3), 4, "geglu length mismatch"},
      {"geglu 0 vs 1", gated(false, 0), 1, "geglu length mismatch"},
      {"swiglu 3 vs 4", gated(true, 3), 4, "swiglu length mismatch"},
      {"rope head_dim 0, empty x", rope(0), 0, "rope_half head_dim must be positive even"},
      {"rope head_dim odd, empty x", rope(3), 0, "rope_half head_dim must be positive even"},
      {"rope head_dim odd before x len", rope(3), 5, "rope_half head_dim must be positive even"},
      {"rope x 6 by 4", rope(4), 6, "rope_half x len not divisible by head_dim"},
      // The factor is tested before head_dim is looked at.
      {"prop factor -0.1", prop(0, -0.1f), 5, "rope_half_proportional factor must be in [0, 1]"},
      {"prop factor 1.5", prop(3, 1.5f), 6, "rope_half_proportional factor must be in [0, 1]"},
      {"prop factor NaN", prop(4, nan), 8, "rope_half_proportional factor must be in [0, 1]"},
      {"prop factor -inf", prop(4, -INFINITY), 8, "rope_half_proportional factor must be in [0, 1]"},
      // Within 1e-6 of one the call is rope_half, messages included.
      {"prop factor 1, head_dim 0", prop(0, 1.0f), 0, "rope_half head_dim must be positive even"},
      {"prop factor 1-6e-7, odd", prop(5, 1.0f - 6e-7f), 5, "rope_half head_dim must be positive even"},
      {"prop factor 1, x 6 by 4", prop(4, 1.0f), 6, "rope_half x len not divisible by head_dim"},
      // Just outside that distance the proportional tests apply.
      {"prop factor 1-2e-6, odd", prop(5, 1.0f - 2e-6f), 5,
       "rope_half_proportional head_dim must be positive even"},
      {"prop head_dim 0", prop(0, 0.5f), 0, "rope_half_proportional head_dim must be positive even"},
      {"prop head_dim odd before x len", prop(3, 0.0f), 5,
       "rope_half_proportional head_dim must be positive even"},
      {"prop x 6 by 4", prop(4, 0.25f), 6, "rope_half_proportional x len not divisible by head_dim"},
  };
  for (const Case& c : cases) {
    // The seeded input is copied so the check below can tell whether the refused call wrote to it.
    std::vector<float> x = random_floats(c.x_len, 5);
    const std::vector<float> before = x;
    const Status st = c.call(x);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().kind, ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    expect_same_bits(x, before, c.name + " leaves its input unchanged");
  }
}

// --- norms -------------------------------------------------------------------

TEST(RmsNorm, MatchesScalarReferenceRowByRow) {
  // Widths 7 and 33 are not multiples of 8, and 256 is large; each width gets three rows.
  for (std::size_t n : {1, 7, 8, 33, 256}) {
    const auto x = random_floats(3 * n, 11, -4.0f, 4.0f);
    const auto w = random_floats(n, 12);
    // eps 0 and 0.5 check that eps is added inside the root exactly where the reference adds it.
    for (float eps : {1e-6f, 0.0f, 0.5f}) {
      const std::string where = "n " + std::to_string(n) + " eps " + std::to_string(eps);
      const auto plain = rms_norm(x, w, eps);
      const auto gemma = rms_norm_gemma(x, w, eps);
      ASSERT_TRUE(plain.has_value() && gemma.has_value()) << where;
      expect_same_bits(*plain, ref_rms(x, w, eps, false), where + " plain");
      expect_same_bits(*gemma, ref_rms(x, w, eps, true), where + " gemma");
    }
  }
}

TEST(RmsNorm, EdgeValues) {
  const std::vector<float> w = {0.5f, 2.0f, -1.0f};
  // Empty x with a valid weight gives an empty array.
  for (auto fn : {rms_norm, rms_norm_gemma}) {
    // Empty x has zero rows, which is a multiple of any nonzero width.
    const auto empty = fn({}, w, 1e-6f);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
  // A row of zeros: zeros with the engine's epsilon, NaN (0 * inf) with none.
  const std::vector<float> zeros(6, 0.0f);
  // With eps 1e-6 the reciprocal is finite, so 0 * inv is 0 for every value.
  const auto z = rms_norm(zeros, w, 1e-6f);
  ASSERT_TRUE(z.has_value());
  for (float v : *z) EXPECT_EQ(v, 0.0f);
  const auto nan = rms_norm(zeros, w, 0.0f);
  ASSERT_TRUE(nan.has_value());
  for (float v : *nan) EXPECT_TRUE(std::isnan(v));
  // A hand-worked row: mean square of (3, 4, 0) is 25/3.
  const std::vector<float> x = {3.0f, 4.0f, 0.0f};
  const auto y = rms_norm(x, std::vector<float>{1.0f, 1.0f, 1.0f}, 0.0f);
  ASSERT_TRUE(y.has_value());
  // Worked row: the sum of squares is 9 + 16 + 0 = 25, the mean 25/3 is about 8.333, inv is about
  // 0.3464, and the row becomes about (1.039, 1.386, 0).
  const float inv = 1.0f / std::sqrt(25.0f / 3.0f);
  EXPECT_EQ(*y, (std::vector<float>{3.0f * inv, 4.0f * inv, 0.0f}));
}

TEST(RmsNorm, GemmaWithZeroWeightEqualsPlainWithOnes) {
  const auto x = random_floats(4 * 64, 21, -3.0f, 3.0f);
  // 1 + 0 is exactly 1, so the gemma scale equals the plain scale of 1 and the bits must agree.
  const auto a = rms_norm_gemma(x, std::vector<float>(64, 0.0f), 1e-6f);
  const auto b = rms_norm(x, std::vector<float>(64, 1.0f), 1e-6f);
  ASSERT_TRUE(a.has_value() && b.has_value());
  expect_same_bits(*a, *b, "gemma(0) vs plain(1)");
}

// --- activations ---------------------------------------------------------------

TEST(Gelu, ExactValues) {
  // 0.5 * 0 * (1 + tanh 0) is +0, so the sign is checked through the bits.
  EXPECT_EQ(bits(gelu_pytorch_tanh(0.0f)), bits(0.0f));
  // tanh of the large argument rounds to 1 in float, so 0.5 * 10 * 2 is exactly 10.
  EXPECT_EQ(gelu_pytorch_tanh(10.0f), 10.0f);
  // At -10, tanh rounds to -1, 1 + tanh is 0, and 0 times -5 gives -0, hence the sign check.
  const float neg = gelu_pytorch_tanh(-10.0f);
  EXPECT_EQ(neg, 0.0f);
  EXPECT_TRUE(std::signbit(neg));
  EXPECT_TRUE(std::isnan(gelu_pytorch_tanh(std::nanf(""))));
}

TEST(Gelu, MatchesScalarReference) {
  std::vector<float> vs = random_floats(4000, 31, -8.0f, 8.0f);
  // At ±1e20 the cube overflows to ±inf and tanh saturates, giving 1e20 or -0; at ±1e-30 the cube
  // underflows to zero.
  for (float v : {1e-30f, -1e-30f, 0.5f, -0.5f, 3.0f, -3.0f, 1e20f, -1e20f}) vs.push_back(v);
  for (float v : vs) EXPECT_EQ(bits(gelu_pytorch_tanh(v)), bits(ref_gelu(v))) << v;
}

TEST(GatedActivations, MatchScalarReference) {
  auto gate = random_floats(1001, 41, -10.0f, 10.0f);
  auto up = random_floats(1001, 42, -3.0f, 3.0f);
  gate.push_back(-100.0f);  // expf overflows to inf: sigmoid 0, product -0
  up.push_back(1.0f);
  gate.push_back(0.0f);
  up.push_back(5.0f);
  const auto gg = geglu(gate, up);
  const auto sg = swiglu(gate, up);
  ASSERT_TRUE(gg.has_value() && sg.has_value());
  std::vector<float> want_gg(gate.size()), want_sg(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) {
    want_gg[i] = ref_gelu(gate[i]) * up[i];
    want_sg[i] = ref_swiglu(gate[i], up[i]);
  }
  expect_same_bits(*gg, want_gg, "geglu");
  expect_same_bits(*sg, want_sg, "swiglu");
  // Index 1001 is the appended gate -100, whose zero product must keep its negative sign.
  EXPECT_TRUE(std::signbit(sg->at(1001)));
}

TEST(GatedActivations, EmptyInputsGiveEmptyArrays) {
  const auto gg = geglu({}, {});
  const auto sg = swiglu({}, {});
  ASSERT_TRUE(gg.has_value() && sg.has_value());
  EXPECT_TRUE(gg->empty());
  EXPECT_TRUE(sg->empty());
}

// --- large inputs go to the pool -------------------------------------------------

// Sizes above the pool threshold, with row counts that do not divide evenly:
// the bits equal the scalar references on one thread, three threads and the
// default pool.
TEST(PoolSizes, NormsAndActivationsKeepTheirBits) {
  struct Shape {
    std::size_t rows, width;
  };
  for (const Shape sh : {Shape{513, 1024}, Shape{77, 1031}, Shape{70001, 1}}) {
    const std::string where = std::to_string(sh.rows) + "x" + std::to_string(sh.width);
    const auto x = random_floats(sh.rows * sh.width, 51, -4.0f, 4.0f);
    const auto w = random_floats(sh.width, 52);
    const auto up = random_floats(sh.rows * sh.width, 53, -3.0f, 3.0f);
    // References are computed once per shape, outside run_on, so every thread count is compared
    // with the same bits.
    std::vector<float> want_gg(x.size()), want_sg(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      want_gg[i] = ref_gelu(x[i]) * up[i];
      want_sg[i] = ref_swiglu(x[i], up[i]);
    }
    const auto want_plain = ref_rms(x, w, 1e-6f, false);
    const auto want_gemma = ref_rms(x, w, 1e-6f, true);
    // Thread counts 1, 3 and 0, the last being the default pool, must all give identical bits.
    for (int threads : {1, 3, 0}) {
      run_on(threads, [&] {
        const std::string at = where + " on " + std::to_string(threads) + " threads";
        const auto plain = rms_norm(x, w, 1e-6f);
        const auto gemma = rms_norm_gemma(x, w, 1e-6f);
        const auto gg = geglu(x, up);
        const auto sg = swiglu(x, up);
        // An ASSERT inside the lambda returns only from the lambda, so a failure skips the
        // comparisons for that thread count alone.
        ASSERT_TRUE(plain && gemma && gg && sg) << at;
        expect_same_bits(*plain, want_plain, at + " plain");
        expect_same_bits(*gemma, want_gemma, at + " gemma");
        expect_same_bits(*gg, want_gg, at + " geglu");
        expect_same_bits(*sg, want_sg, at + " swiglu");
      });
    }
  }
}

// The buffer-writing forms give the same bits, also in place (the output
// being the input it reads), and refuse a buffer of the wrong length.
TEST(IntoForms, SameBitsAlsoInPlace) {
  const auto x = random_floats(5 * 33, 61, -4.0f, 4.0f);
  const auto w = random_floats(33, 62);
  const auto up = random_floats(x.size(), 63, -3.0f, 3.0f);
  for (bool gemma : {false, true}) {
    // out starts as NaN, so any value the call fails to write shows up as a bit mismatch.
    std::vector<float> out(x.size(), std::nanf(""));
    std::vector<float> in_place = x;
    auto into = gemma ? rms_norm_gemma_into : rms_norm_into;
    ASSERT_TRUE(into(x, w, 1e-6f, out).has_value());
    // Input and output are the same vector here, so the call must not read a value it has already
    // overwritten.
    ASSERT_TRUE(into(in_place, w, 1e-6f, in_place).has_value());
    expect_same_bits(out, ref_rms(x, w, 1e-6f, gemma), "norm into");
    expect_same_bits(in_place, ref_rms(x, w, 1e-6f, gemma), "norm in place");
    // A buffer one shorter than x is refused and must still hold its 2.0 fill afterwards.
    std::vector<float> short_out(x.size() - 1, 2.0f);
    EXPECT_FALSE(into(x, w, 1e-6f, short_out).has_value());
    EXPECT_EQ(short_out, std::vector<float>(x.size() - 1, 2.0f));
  }
  std::vector<float> gg = x, sg = x;
  // gg serves as both gate and output, so each gate value is replaced by its own result.
  ASSERT_TRUE(geglu_into(gg, up, gg).has_value());
  ASSERT_TRUE(swiglu_into(sg, up, sg).has_value());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(bits(gg[i]), bits(ref_gelu(x[i]) * up[i])) << i;
    EXPECT_EQ(bits(sg[i]), bits(ref_swiglu(x[i], up[i]))) << i;
  }
  std::vector<float> wrong(3);
  EXPECT_EQ(swiglu_into(x, up, wrong).error().message, "swiglu length mismatch");
  EXPECT_EQ(geglu_into(x, up, wrong).error().message, "geglu length mismatch");
}

// --- rotary embeddings -----------------------------------------------------------

TEST(Rope, MatchesScalarReference) {
  struct Case {
    std::uint64_t head_dim, heads, pos;
    float base;
  };
  // 16777217 is 2^24 + 1, which a float cannot hold, so both sides rotate by position 16777216.
  const Case cases[] = {
      {2, 1, 1, 10000.0f},      {8, 3, 7, 10000.0f},   {64, 4, 12345, 10000.0f},
      {256, 2, 511, 1e6f},      {6, 5, 16777217, 10000.0f},  // pos rounds to a float
  };
  for (const Case& c : cases) {
    const std::string where = "head_dim " + std::to_string(c.head_dim) + " pos " + std::to_string(c.pos);
    std::vector<float> x = random_floats(c.head_dim * c.heads, 51, -2.0f, 2.0f);
    std::vector<float> want = x;
    // pairs = head_dim / 2 turns every pair, which is the full rope_half.
    ref_rope(want, c.head_dim, c.pos, c.base, c.head_dim / 2);
    ASSERT_TRUE(rope_half(x, c.head_dim, c.pos, c.base).has_value()) << where;
    expect_same_bits(x, want, where);
  }
}

TEST(Rope, PositionZeroAndEmptyInputChangeNothing) {
  std::vector<float> x = random_floats(3 * 16, 61);
  const std::vector<float> before = x;
  // At position 0 every angle is 0, with sin 0 and cos 1, so each value is rebuilt from itself.
  ASSERT_TRUE(rope_half(x, 16, 0, 10000.0f).has_value());
  expect_same_bits(x, before, "pos 0");
  std::vector<float> empty;
  // Empty x has zero heads, so both calls succeed with nothing to turn.
  EXPECT_TRUE(rope_half(empty, 16, 9, 10000.0f).has_value());
  EXPECT_TRUE(rope_half_proportional(empty, 16, 9, 0.5f, 10000.0f).has_value());
}

TEST(RopeProportional, NearOneIsRopeHalf) {
  const std::vector<float> x0 = random_floats(2 * 32, 71);
  std::vector<float> want = x0;
  ASSERT_TRUE(rope_half(want, 32, 77, 10000.0f).has_value());
  // 1 - 6e-7 lies within 1e-6 of one, so it takes the rope_half path and must match it exactly.
  for (float factor : {1.0f, 1.0f - 6e-7f}) {
    std::vector<float> x = x0;
    ASSERT_TRUE(rope_half_proportional(x, 32, 77, factor, 10000.0f).has_value());
    expect_same_bits(x, want, "factor " + std::to_string(factor));
  }
}

TEST(RopeProportional, TurnsOnlyTheLeadingPairs) {
  struct Case {
    std::uint64_t head_dim;
    float factor;
    std::uint64_t pairs;  // factor * head_dim / 2, truncated
  };
  const Case cases[] = {
      {256, 0.25f, 32},  // pairs 0..31, partners 128..159
      {256, 0.0f, 0},    // passes the tests, changes nothing
      {10, 0.3f, 1},     // 1.5 truncates to 1
      {10, 0.05f, 0},    // 0.25 truncates to 0
      {64, 0.5f, 16},
      {64, 0.999f, 31},  // 31.968 truncates to 31
  };
  for (const Case& c : cases) {
    const std::string where = "head_dim " + std::to_string(c.head_dim) + " factor " + std::to_string(c.factor);
    // Three heads per case at position 1234, so the partial rotation is checked in every head, not
    // just the first.
    std::vector<float> x = random_floats(3 * c.head_dim, 81, -2.0f, 2.0f);
    std::vector<float> want = x;
    // The reference turns only the leading pairs while keeping the full-width exponent.
    ref_rope(want, c.head_dim, 1234, 10000.0f, c.pairs);
    ASSERT_TRUE(rope_half_proportional(x, c.head_dim, 1234, c.factor, 10000.0f).has_value()) << where;
    expect_same_bits(x, want, where);
  }
  // The turned pairs carry exactly the values rope_half gives them; the rest stay.
  std::vector<float> full = random_floats(2 * 256, 91, -2.0f, 2.0f);
  std::vector<float> part = full;
  const std::vector<float> before = full;
  ASSERT_TRUE(rope_half(full, 256, 50, 10000.0f).has_value());
  ASSERT_TRUE(rope_half_proportional(part, 256, 50, 0.25f, 10000.0f).has_value());
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::size_t k = h * 256 + i;
      // With factor 0.25 and head_dim 256, pairs = 0.25 * 256 / 2 = 32: values 0..31 and their
      // partners 128..159 turn, and all others keep their bits.
      const bool turned = i < 32 || (i >= 128 && i < 160);
      EXPECT_EQ(bits(part[k]), bits(turned ? full[k] : before[k])) << "head " << h << " value " << i;
    }
  }
}

}  // namespace
}  // namespace vemo::ops
