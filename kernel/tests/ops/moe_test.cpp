/*
 * Checks ops::moe_topk_route, which turns a vector of expert logits into chosen expert indices and
 * their weights, against fixed expectations and against ref_route, a slow scalar version for
 * finite logits. Indices are compared exactly and weights bit for bit through expect_bits. The
 * routing must therefore match the reference's order of float operations, its tie rule and its
 * renormalisation, not just come close. Further tests pin top_k above the expert count, all-zero
 * scores, the placement of NaN scores and the invalid-parameter error.
 */
#include "ops/moe.h"

#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vemo {
namespace {

using Vec = std::vector<float>;
using Idx = std::vector<std::uint64_t>;

// Compares bit patterns rather than values, so +0 and -0 differ and two NaNs with identical bits
// count as equal, which plain float equality would never allow.
void expect_bits(const Vec& got, const Vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << what << " at " << i << ": got " << got[i] << " want " << want[i];
  }
}

// Plain reference for finite logits: scores, then repeated selection of the
// highest remaining score (the lowest index among equals), then renormalising.
std::pair<Idx, Vec> ref_route(const Vec& logits, std::size_t top_k, bool sigmoid) {
  const std::size_t n = logits.size();
  Vec s(n);
  if (sigmoid) {
    for (std::size_t i = 0; i < n; ++i) s[i] = 1.0f / (expf(-logits[i]) + 1.0f);
  } else {
    // Subtracting the largest logit keeps expf from overflowing; a NaN logit is passed over here
    // because x > m is false for it.
    float m = -INFINITY;
    for (float x : logits) m = x > m ? x : m;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = expf(logits[i] - m);
      sum = sum + s[i];
    }
    // An all-zero sum leaves the scores as they are rather than dividing zero by zero.
    if (sum > 0.0f) {
      for (float& e : s) e = e / sum;
    }
  }
  // A top_k above the expert count is clamped, so at most n experts are returned.
  const std::size_t k = top_k < n ? top_k : n;
  std::vector<bool> taken(n, false);
  Idx idx;
  Vec w;
  for (std::size_t r = 0; r < k; ++r) {
    // n marks that nothing has been picked yet in this round; the strict > keeps the earliest
    // index among equal scores.
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!taken[i] && (best == n || s[i] > s[best])) best = i;
    }
    taken[best] = true;
    idx.push_back(best);
    w.push_back(s[best]);
  }
  float total = 0.0f;
  for (float x : w) total = total + x;
  // Renormalises the chosen scores to sum to one; a zero or NaN total fails the test and leaves
  // them raw.
  if (total > 0.0f) {
    for (float& x : w) x = x / total;
  }
  return {idx, w};
}

TEST(MoeRoute, WorkedExampleBothModes) {
  for (bool sigmoid : {false, true}) {
    // Logits 3 and 3 tie for first, so the tie rule picks index 1 before 2, and the equal scores
    // renormalise to exactly 0.5 each in either mode.
    auto r = ops::moe_topk_route(Vec{1, 3, 3, 2}, 2, sigmoid);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->first, (Idx{1, 2})) << sigmoid;
    expect_bits(r->second, {0.5f, 0.5f}, sigmoid ? "sigmoid" : "softmax");
  }
}

TEST(MoeRoute, MatchesReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (std::size_t n : {1u, 2u, 5u, 8u, 33u}) {
    Vec logits(n);
    // Logits are drawn from [-4, 4] with seed 7, so every score is finite and ref_route applies.
    for (float& x : logits) x = d(rng);
    // Repeated values exercise the tie order.
    if (n >= 5) logits[4] = logits[1] = logits[n - 1];
    // For n 5 the index n - 1 is 4 itself, so only two logits tie; top_k n + 3 checks the clamp,
    // and for n 1 the values 1 and n repeat one case.
    for (std::size_t top_k : {std::size_t{1}, std::size_t{2}, n, n + 3}) {
      for (bool sigmoid : {false, true}) {
        const auto want = ref_route(logits, top_k, sigmoid);
        auto got = ops::moe_topk_route(logits, top_k, sigmoid);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        const std::string what = "n " + std::to_string(n) + " top_k " + std::to_string(top_k) +
                                 (sigmoid ? " sigmoid" : " softmax");
        EXPECT_EQ(got->first, want.first) << what;
        expect_bits(got->second, want.second, what);
      }
    }
  }
}

TEST(MoeRoute, TopKBeyondExpertsReturnsAllBestFirst) {
  // Softmax keeps the order of the logits, so 2.0, 0.5 and -1.0 give indices 2, 0, 1, with three
  // weights rather than ten.
  auto r = ops::moe_topk_route(Vec{0.5f, -1.0f, 2.0f}, 10, false);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->first, (Idx{2, 0, 1}));
  EXPECT_EQ(r->second.size(), 3u);
}

TEST(MoeRoute, ZeroTotalKeepsRawScores) {
  // The sigmoid of -inf is 1 / (inf + 1) = 0, so every score ties at zero: the first two indices
  // win and, with a zero total, the weights stay 0 rather than becoming 0 / 0.
  auto r = ops::moe_topk_route(Vec{-INFINITY, -INFINITY, -INFINITY}, 2, true);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->first, (Idx{0, 1}));
  expect_bits(r->second, {0.0f, 0.0f}, "weights");
}

// NaN scores (from NaN logits, or from inf - inf in the softmax) go after every
// number, in index order.
TEST(MoeRoute, NanScoresGoLast) {
  struct Case {
    const char* name;
    Vec logits;
    std::uint64_t top_k;
    bool sigmoid;
    Idx want;
  };
  // In the two +inf case the maximum is inf, so indices 1 and 3 get inf - inf = NaN while 0 and 2
  // get expf(-inf) = 0; the tied zeros come first in index order, then the NaNs.
  const Case cases[] = {
      {"sigmoid, NaN logits", {1, NAN, 3, NAN, 2}, 5, true, {2, 4, 0, 1, 3}},
      {"sigmoid, NaN first", {NAN, NAN, -1, 0}, 3, true, {3, 2, 0}},
      {"softmax, two +inf", {0, INFINITY, 1, INFINITY}, 4, false, {0, 2, 1, 3}},
      {"softmax, NaN logit", {NAN, 2, 1}, 3, false, {1, 2, 0}},
      {"all NaN", {NAN, NAN, NAN}, 2, true, {0, 1}},
  };
  for (const Case& c : cases) {
    auto r = ops::moe_topk_route(c.logits, c.top_k, c.sigmoid);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->first, c.want) << c.name;
    ASSERT_EQ(r->second.size(), c.want.size()) << c.name;
  }
  // Only numbers chosen: they are renormalised as usual.
  auto finite = ops::moe_topk_route(Vec{1, NAN, 3, NAN, 2}, 2, true);
  ASSERT_TRUE(finite.has_value());
  // Sigmoid scores of indices 2 and 4, the two largest logits 3 and 2, named by their index.
  const float s2 = 1.0f / (expf(-3.0f) + 1.0f), s4 = 1.0f / (expf(-2.0f) + 1.0f);
  expect_bits(finite->second, {s2 / (s2 + s4), s4 / (s2 + s4)}, "finite chosen");
  // Softmax: the maximum passes over a NaN logit, so the numbers keep their own
  // exponentials (the NaN makes the sum NaN, so they stay unnormalised) and the
  // chosen two are renormalised against each other.
  auto soft = ops::moe_topk_route(Vec{2, 1, NAN}, 2, false);
  ASSERT_TRUE(soft.has_value());
  EXPECT_EQ(soft->first, (Idx{0, 1}));
  // With the maximum 2 the chosen exponentials are 1 and e^-1, which renormalise to about 0.731
  // and 0.269.
  const float e0 = expf(0.0f), e1 = expf(1.0f - 2.0f);
  expect_bits(soft->second, {e0 / (e0 + e1), e1 / (e0 + e1)}, "softmax past a NaN");
  // A NaN among the chosen makes the total NaN: raw scores stay.
  auto with_nan = ops::moe_topk_route(Vec{1, NAN, 3}, 3, true);
  ASSERT_TRUE(with_nan.has_value());
  // The sigmoid order is index 2, then 0, then the NaN at index 1, so the weights are sigmoid(3),
  // sigmoid(1) and NaN.
  EXPECT_EQ(with_nan->second[0], 1.0f / (expf(-3.0f) + 1.0f));
  EXPECT_EQ(with_nan->second[1], 1.0f / (expf(-1.0f) + 1.0f));
  EXPECT_TRUE(std::isnan(with_nan->second[2]));
}

TEST(MoeRoute, Errors) {
  struct Case {
    Vec logits;
    std::uint64_t top_k;
  };
  // An empty logit vector, a zero top_k, and both together.
  const Case cases[] = {{{}, 2}, {{1, 2}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    for (bool sigmoid : {false, true}) {
      auto r = ops::moe_topk_route(c.logits, c.top_k, sigmoid);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidParam);
      EXPECT_EQ(r.error().message, "moe_topk_route: num_experts and top_k must be > 0");
    }
  }
}

}  // namespace
}  // namespace vemo
