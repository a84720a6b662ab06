// Router of a mixture-of-experts block: scores every expert from its logit,
// keeps the best top_k and renormalises their weights to sum to one.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// Scores are sigmoids of the logits, or their softmax. The chosen experts come
// best first (equal scores in index order, NaN scores after every number) with
// min(top_k, logits.size()) entries; weights are the scores divided by their sum
// when that sum is positive, else the raw scores.
// Errors: InvalidParam when there are no experts or top_k is 0.
Result<std::pair<std::vector<std::uint64_t>, std::vector<float>>> moe_topk_route(
    std::span<const float> logits, std::uint64_t top_k, bool use_sigmoid);

}  // namespace vemo::ops
