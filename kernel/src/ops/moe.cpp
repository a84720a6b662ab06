/*
 * Scores one token's expert logits, orders the expert indices best first with a stable sort, keeps
 * the first min(top_k, n) and divides their scores by their own sum. Both score modes run their
 * exponentials in place through exp_into on the scratch vector s.
 */
#include "ops/moe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ops/exp.h"

namespace vemo::ops {

Result<std::pair<std::vector<std::uint64_t>, std::vector<float>>> moe_topk_route(
    std::span<const float> logits, std::uint64_t top_k, bool use_sigmoid) {
  const std::uint64_t n = logits.size();
  if (n == 0 || top_k == 0) {
    return fail(ErrorKind::InvalidParam, "moe_topk_route: num_experts and top_k must be > 0");
  }
  std::vector<float> s(n);
  if (use_sigmoid) {
    // Negating first makes exp_into yield exp(-x), so the next loop gives the sigmoid as 1 /
    // (exp(-x) + 1).
    for (std::uint64_t i = 0; i < n; ++i) s[i] = -logits[i];
    exp_into(s, s);
    for (float& e : s) e = 1.0f / (e + 1.0f);
  } else {
    float m = -std::numeric_limits<float>::infinity();
    for (float x : logits) {
      if (x > m) m = x;
    }
    // Subtracting the maximum keeps every exponent at or below zero, so no exponential overflows.
    for (std::uint64_t i = 0; i < n; ++i) s[i] = logits[i] - m;
    exp_into(s, s);
    float sum = 0.0f;
    for (float e : s) sum = sum + e;
    if (sum > 0.0f) {
      for (float& e : s) e = e / sum;
    }
  }
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // Higher scores first; NaN scores after every number. This keeps the comparison
  // a strict weak order, which a bare s[a] > s[b] is not once a NaN appears.
  std::stable_sort(order.begin(), order.end(), [&s](std::uint64_t a, std::uint64_t b) {
    if (std::isnan(s[a])) return false;
    if (std::isnan(s[b])) return true;
    return s[a] > s[b];
  });
  const std::uint64_t k = std::min(top_k, n);
  order.resize(k);
  std::vector<float> w(k);
  for (std::uint64_t r = 0; r < k; ++r) w[r] = s[order[r]];
  // k is at least one because n and top_k were checked positive; scores 0.5 and 0.3 give weights
  // 0.625 and 0.375.
  float total = w[0];
  for (std::uint64_t r = 1; r < k; ++r) total = total + w[r];
  if (total > 0.0f) {
    for (float& x : w) x = x / total;
  }
  return std::pair{std::move(order), std::move(w)};
}

}  // namespace vemo::ops
