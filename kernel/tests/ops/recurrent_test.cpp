/*
 * Tests the two recurrent decode steps, short_conv_step and gated_delta_step, against plain scalar
 * references that fix the order of every float operation, so outputs and updated states are
 * compared bit for bit. Each reference advances its own copy of the state, which lets several
 * steps run in a row and checks that the op's in-place state update feeds the next step correctly.
 * The error tests show the order in which shape checks fire, including products that wrap to zero,
 * and that a rejected call returns ShapeMismatch with a fixed message and leaves the state's bits
 * as they were.
 */
#include "ops/recurrent.h"
#include "support/float_checks.h"

#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vemo {
namespace {

using testing::random_floats;
using testing::run_on;

using Vec = std::vector<float>;

// Comparing through bit_cast makes +0.0 against -0.0, and differing NaN bits, count as mismatches
// that float == would let pass; ASSERT stops at the first bad index.
void expect_bits(const Vec& got, const Vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << what << " at " << i << ": got " << got[i] << " want " << want[i];
  }
}

// ---- short convolution -------------------------------------------------------

// Plain reference: one step, returning the output and advancing `state`.
Vec ref_short_conv(const Vec& x, const Vec& w, Vec& state, std::size_t hidden, std::size_t kk) {
  // Per channel c the state holds kk-1 past inputs, oldest first, from c*(kk-1); weight j meets
  // state j and the last weight meets x.
  Vec out(hidden);
  Vec next(state.size());
  for (std::size_t c = 0; c < hidden; ++c) {
    float acc = 0.0f;
    // The sum starts at 0.0f and adds each product in order, so a single rounding order is fixed
    // for the bitwise comparison.
    for (std::size_t j = 0; j + 1 < kk; ++j) acc = acc + w[c * kk + j] * state[c * (kk - 1) + j];
    out[c] = acc + w[c * kk + kk - 1] * x[c];
    // The window of the last K-1 inputs, slid by one.
    for (std::size_t j = 0; j + 1 < kk; ++j) {
      // Entry j takes entry j+1 and the last entry takes x; for kk 3, {a, b} with input x becomes
      // {b, x}, as the worked example checks.
      next[c * (kk - 1) + j] = j + 2 < kk ? state[c * (kk - 1) + j + 1] : x[c];
    }
  }
  // Only this assignment advances the caller's state; out was computed from the old window.
  state = next;
  return out;
}

// Hidden 1, kernel 3: the state {a, b} pairs with w0 and w1, and the new input with w2.
TEST(ShortConv, WorkedExampleKernel3) {
  const float a = 0.3f, b = -1.7f, x = 2.9f, w0 = 0.11f, w1 = 1.3f, w2 = -0.77f;
  Vec state = {a, b};
  auto out = ops::short_conv_step(Vec{x}, Vec{w0, w1, w2}, state, 1, 3);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  // The parentheses spell out the left-to-right sum from 0.0f that the op must follow for
  // identical bits.
  const float want = ((0.0f + w0 * a) + w1 * b) + w2 * x;
  expect_bits(*out, {want}, "out");
  expect_bits(state, {b, x}, "state");
}

TEST(ShortConv, MatchesReferenceOverSteps) {
  struct Case {
    std::size_t hidden, kernel;
  };
  // Kernel 1 cases have a state of length hidden*(kernel-1) = 0, so only the current input counts.
  const Case cases[] = {{1, 1}, {3, 1}, {1, 2}, {5, 3}, {7, 4}, {17, 5}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const Vec w = random_floats(c.hidden * c.kernel, seed++);
    Vec state = random_floats(c.hidden * (c.kernel - 1), seed++);
    Vec ref_state = state;
    // Four steps feed each step's updated state into the next, so a wrong slide would show up from
    // step 1 on.
    for (int step = 0; step < 4; ++step) {
      const Vec x = random_floats(c.hidden, seed++);
      const Vec want = ref_short_conv(x, w, ref_state, c.hidden, c.kernel);
      auto got = ops::short_conv_step(x, w, state, c.hidden, c.kernel);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      const std::string what = "hidden " + std::to_string(c.hidden) + " K " +
                               std::to_string(c.kernel) + " step " + std::to_string(step);
      expect_bits(*got, want, what);
      expect_bits(state, ref_state, what + " state");
    }
  }
  // K = 1: no state, out = 0.0 + w * x (a -0.0 product becomes +0.0).
  Vec empty;
  auto k1 = ops::short_conv_step(Vec{-0.0f, 2.0f}, Vec{1.0f, 0.5f}, empty, 2, 1);
  ASSERT_TRUE(k1.has_value()) << k1.error().fmt();
  // Channel 1 is 0.0 + 0.5 * 2.0 = 1.0, exact.
  expect_bits(*k1, {0.0f, 1.0f}, "K 1");
}

TEST(ShortConv, ErrorsLeaveStateUnchanged) {
  struct Case {
    const char* name;
    std::size_t x_len, w_len, s_len;
    std::uint64_t hidden, kernel;
    const char* message;
  };
  // The cases show the check order: zero sizes first even with every vector empty, then x, then w,
  // then state; "x before w" has wrong w and state lengths too but must name x.
  const Case cases[] = {
      {"hidden 0, all empty", 0, 0, 0, 0, 3, "short_conv_step: hidden and kernel must be > 0"},
      {"kernel 0", 2, 0, 2, 2, 0, "short_conv_step: hidden and kernel must be > 0"},
      {"x before w", 3, 5, 1, 2, 3, "short_conv_step: x len != hidden"},
      {"w before state", 2, 5, 1, 2, 3, "short_conv_step: weight len != hidden*kernel"},
      // 2 * 2^63 wraps to 0, which an unchecked product would match to an empty w.
      {"w product overflows", 2, 0, 4, 2, std::uint64_t{1} << 63,
       "short_conv_step: weight len != hidden*kernel"},
      {"state", 2, 6, 3, 2, 3, "short_conv_step: state len != hidden*(kernel-1)"},
      {"state for K 1", 2, 2, 1, 2, 1, "short_conv_step: state len != hidden*(kernel-1)"},
  };
  for (const Case& c : cases) {
    // The fixed seed gives each case a state whose bits are then checked untouched after the
    // failed call.
    Vec state = random_floats(c.s_len, 7);
    const Vec before = state;
    auto r =
        ops::short_conv_step(Vec(c.x_len, 1.0f), Vec(c.w_len, 1.0f), state, c.hidden, c.kernel);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    expect_bits(state, before, c.name);
  }
}

// ---- gated delta rule -----------------------------------------------------

void ref_normalise(float* x, std::size_t n) {
  // A zero vector stays zero because s + 1e-6 is positive and 0 divided by it is 0; a NaN sum
  // fails t > 0 and leaves x unchanged.
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s = s + x[i] * x[i];
  const float t = s + 1e-6f;
  if (t > 0.0f) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] / sqrtf(t);
  }
}

// Plain reference in the order of the formulas: j outer, i inner.
Vec ref_gated_delta(const Vec& q, const Vec& k, const Vec& v, const Vec& g, const Vec& beta,
                    Vec& state, std::size_t heads, std::size_t dk, std::size_t dv) {
  // Normalising copies keeps the caller's q and k as given; the step test checks the op leaves
  // them unchanged too.
  Vec qn = q, kn = k;
  for (std::size_t h = 0; h < heads; ++h) {
    ref_normalise(&qn[h * dk], dk);
    ref_normalise(&kn[h * dk], dk);
  }
  const float scale = 1.0f / sqrtf(static_cast<float>(dk));
  Vec out(heads * dv, 0.0f);
  for (std::size_t h = 0; h < heads; ++h) {
    // Each head's state is a dk by dv row-major block: row i belongs to key index i, column j to
    // value index j.
    auto s = [&](std::size_t i, std::size_t j) -> float& {
      return state[h * dk * dv + i * dv + j];
    };
    // The whole block decays by g[h] before it is read, so the delta below uses the decayed state.
    for (std::size_t i = 0; i < dk; ++i)
      for (std::size_t j = 0; j < dv; ++j) s(i, j) = s(i, j) * g[h];
    Vec d(dv);
    // d[j] is beta times the gap between v[j] and the decayed state's prediction, the sum over i
    // of s(i, j) times the normalised key.
    for (std::size_t j = 0; j < dv; ++j) {
      float kv = 0.0f;
      for (std::size_t i = 0; i < dk; ++i) kv = kv + s(i, j) * kn[h * dk + i];
      d[j] = (v[h * dv + j] - kv) * beta[h];
    }
    // The rank-one update adds key times delta into every cell; the output below reads the updated
    // state.
    for (std::size_t j = 0; j < dv; ++j)
      for (std::size_t i = 0; i < dk; ++i) s(i, j) = s(i, j) + kn[h * dk + i] * d[j];
    for (std::size_t j = 0; j < dv; ++j) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < dk; ++i) acc = acc + s(i, j) * qn[h * dk + i];
      out[h * dv + j] = acc * scale;
    }
  }
  return out;
}

// Keys and queries come from [-2, 2], g from [0.5, 1] and beta from [0, 1]; v and state use
// random_floats' default range, each from its own seed offset.
struct DeltaInputs {
  Vec q, k, v, g, beta, state;
  std::size_t heads, dk, dv;

  DeltaInputs(std::size_t h, std::size_t dk_, std::size_t dv_, std::uint32_t seed)
      : q(random_floats(h * dk_, seed, -2.0f, 2.0f)),
        k(random_floats(h * dk_, seed + 1, -2.0f, 2.0f)),
        v(random_floats(h * dv_, seed + 2)),
        g(random_floats(h, seed + 3, 0.5f, 1.0f)),
        beta(random_floats(h, seed + 4, 0.0f, 1.0f)),
        state(random_floats(h * dk_ * dv_, seed + 5)),
        heads(h),
        dk(dk_),
        dv(dv_) {}

  // The arguments are built on each call from the current members, so edits made after
  // construction, as in the error cases, reach the op.
  ops::GatedDeltaArgs args() { return ops::GatedDeltaArgs{q, k, v, g, beta, state, heads, dk, dv}; }
};

TEST(GatedDelta, MatchesReferenceOverSteps) {
  struct Case {
    std::size_t heads, dk, dv;
  };
  const Case cases[] = {{1, 1, 1}, {2, 3, 4}, {3, 8, 5}, {2, 16, 16}, {4, 33, 9}};
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    DeltaInputs in(c.heads, c.dk, c.dv, seed);
    seed += 10;
    Vec ref_state = in.state;
    // g and beta stay fixed across steps while q, k and v are redrawn, so the state carries over
    // from step to step.
    for (int step = 0; step < 3; ++step) {
      in.q = random_floats(c.heads * c.dk, seed++, -2.0f, 2.0f);
      in.k = random_floats(c.heads * c.dk, seed++, -2.0f, 2.0f);
      in.v = random_floats(c.heads * c.dv, seed++);
      // Copies taken before the call prove afterwards that the op does not normalise q or k in
      // place.
      const Vec q0 = in.q, k0 = in.k;
      const Vec want =
          ref_gated_delta(in.q, in.k, in.v, in.g, in.beta, ref_state, c.heads, c.dk, c.dv);
      auto got = ops::gated_delta_step(in.args());
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      const std::string what = "heads " + std::to_string(c.heads) + " dk " + std::to_string(c.dk) +
                               " dv " + std::to_string(c.dv) + " step " + std::to_string(step);
      expect_bits(*got, want, what);
      expect_bits(in.state, ref_state, what + " state");
      expect_bits(in.q, q0, what + " q untouched");
      expect_bits(in.k, k0, what + " k untouched");
    }
  }
}

// States of 2^15 values or more go to the pool by heads: the bits equal the
// reference on one thread, three threads and the default pool.
TEST(GatedDelta, PoolSizedStatesKeepTheirBits) {
  struct Case {
    std::size_t heads, dk, dv;
  };
  // The states hold 262144, 43215 and 32768 values; the last is exactly 2^15, the smallest size
  // that goes to the pool.
  const Case cases[] = {{16, 128, 128}, {5, 129, 67}, {2, 128, 128}};
  for (const Case& c : cases) {
    for (int threads : {1, 3, 0}) {
      // The same seed for every thread count gives identical inputs, and the reference is rerun
      // each time because it advances ref_state.
      DeltaInputs in(c.heads, c.dk, c.dv, 300);
      Vec ref_state = in.state;
      const Vec want =
          ref_gated_delta(in.q, in.k, in.v, in.g, in.beta, ref_state, c.heads, c.dk, c.dv);
      const Result<Vec> got = run_on(threads, [&] { return ops::gated_delta_step(in.args()); });
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      const std::string what = "heads " + std::to_string(c.heads) + " on " +
                               std::to_string(threads) + " threads";
      expect_bits(*got, want, what);
      expect_bits(in.state, ref_state, what + " state");
    }
  }
}

// With a zero state, g 1 and beta 1 the decay changes nothing and the delta is v itself, so the
// state becomes the outer product of the normalised key and v.
TEST(GatedDelta, FromZeroStateStoresOuterProduct) {
  DeltaInputs in(2, 4, 3, 200);
  in.state.assign(in.state.size(), 0.0f);
  in.g = {1.0f, 1.0f};
  in.beta = {1.0f, 1.0f};
  Vec kn = in.k, qn = in.q;
  for (std::size_t h = 0; h < 2; ++h) {
    ref_normalise(&kn[h * 4], 4);
    ref_normalise(&qn[h * 4], 4);
  }
  auto out = ops::gated_delta_step(in.args());
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  const float scale = 0.5f;  // 1 / sqrt(4)
  for (std::size_t h = 0; h < 2; ++h) {
    float kq = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) kq += kn[h * 4 + i] * qn[h * 4 + i];
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t i = 0; i < 4; ++i) {
        // The update adds k^ * v to zeros: exact.
        EXPECT_EQ(in.state[h * 12 + i * 3 + j], kn[h * 4 + i] * in.v[h * 3 + j]);
      }
      // The output only equals (k^ . q^) * v * scale up to rounding, because the op sums in
      // another order than kq does here.
      EXPECT_NEAR((*out)[h * 3 + j], kq * in.v[h * 3 + j] * scale, 1e-6f);
    }
  }
}

TEST(GatedDelta, DecayAndZeroKey) {
  // g = 0 forgets a finite state: the same result as from zeros.
  DeltaInputs forget(2, 5, 3, 300);
  forget.g = {0.0f, 0.0f};
  // The copy gives both runs the same q, k, v, g and beta; only the state differs.
  DeltaInputs fresh = forget;
  fresh.state.assign(fresh.state.size(), 0.0f);
  auto a = ops::gated_delta_step(forget.args());
  auto b = ops::gated_delta_step(fresh.args());
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i], (*b)[i]) << i;
  for (std::size_t i = 0; i < forget.state.size(); ++i) EXPECT_EQ(forget.state[i], fresh.state[i]);

  // A zero key of head 1 stays zero after normalisation: that head's state only decays.
  DeltaInputs zk(2, 4, 3, 400);
  // With dk 4, indices 4 to 7 are head 1's key.
  for (std::size_t i = 4; i < 8; ++i) zk.k[i] = 0.0f;
  const Vec before = zk.state;
  ASSERT_TRUE(ops::gated_delta_step(zk.args()).has_value());
  // Head 1's block is indices 12 to 23 (dk*dv = 12): a zero key makes the prediction 0 and the
  // update add k*d = 0, so each cell equals its decayed value.
  for (std::size_t e = 12; e < 24; ++e) EXPECT_EQ(zk.state[e], before[e] * zk.g[1]) << e;
}

TEST(GatedDelta, ErrorsLeaveStateUnchanged) {
  constexpr const char* kZero = "gated_delta_step: heads/dk/dv must be > 0";
  constexpr const char* kShape = "gated_delta_step: q/k/v/g/beta/state shape mismatch";
  struct Case {
    const char* name;
    std::function<void(DeltaInputs&)> spoil;
    const char* message;
  };
  // "dv 0 before lengths" also breaks q's length, yet the zero-size message must come first.
  const Case cases[] = {
      {"heads 0", [](DeltaInputs& d) { d.heads = 0; }, kZero},
      {"dk 0", [](DeltaInputs& d) { d.dk = 0; }, kZero},
      {"dv 0 before lengths",
       [](DeltaInputs& d) {
         d.dv = 0;
         d.q.pop_back();
       },
       kZero},
      {"q", [](DeltaInputs& d) { d.q.pop_back(); }, kShape},
      {"k", [](DeltaInputs& d) { d.k.push_back(0); }, kShape},
      {"v", [](DeltaInputs& d) { d.v.pop_back(); }, kShape},
      {"g", [](DeltaInputs& d) { d.g.pop_back(); }, kShape},
      {"beta", [](DeltaInputs& d) { d.beta.push_back(1); }, kShape},
      {"state", [](DeltaInputs& d) { d.state.pop_back(); }, kShape},
      // heads 2, dk 1, dv 2^63: heads*dv and heads*dk*dv both wrap to 0, which an
      // unchecked test would match to an empty v and an empty state.
      {"products overflow",
       [](DeltaInputs& d) {
         // dk 1 with two heads keeps q, k, g and beta at a valid length 2, so only v and state
         // depend on the wrapped products.
         d.heads = 2;
         d.dk = 1;
         d.dv = std::uint64_t{1} << 63;
         d.q.assign(2, 1.0f);
         d.k.assign(2, 1.0f);
         d.g.assign(2, 1.0f);
         d.beta.assign(2, 1.0f);
         d.v.clear();
         d.state.clear();
       },
       kShape},
  };
  for (const Case& c : cases) {
    // Each case starts from valid inputs of two heads, dk 3 and dv 4, and spoils exactly one
    // thing.
    DeltaInputs in(2, 3, 4, 500);
    c.spoil(in);
    // The state is copied after spoiling, since some cases change its length.
    const Vec before = in.state;
    auto r = ops::gated_delta_step(in.args());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    expect_bits(in.state, before, c.name);
  }
}

}  // namespace
}  // namespace vemo
