// Scaled dot-product attention of query rows against a key/value cache, with
// grouped key/value heads and an optional sliding window. Runs on the calling
// thread; inputs are never modified and a failed call returns no partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// Caches are [T][n_kv][head_dim] (oldest row first); query rows [n_heads][head_dim].
// Query head h reads key/value head h / (n_heads / n_kv).

// The last min(T, window) rows of both caches (all rows when the window is
// absent or 0), as views into them. T = k.size() / width.
// Errors: ShapeMismatch "sliding kv view shape" (unequal lengths, width 0, partial row).
Result<std::pair<std::span<const float>, std::span<const float>>> kv_sliding_view(
    std::span<const float> k, std::span<const float> v, std::uint64_t width,
    std::optional<std::uint64_t> window);

// One query row against every cache row: softmax(scale * q.k) weighted sum of v,
// per query head. Scores are in-order running sums; the softmax multiplies by the
// reciprocal of its sum; NaN scores are passed over by the maximum. AVX2 when the
// processor has it, with bits equal to the scalar path. An empty cache gives zeros.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, std::uint64_t n_heads,
                                                std::uint64_t n_kv, std::uint64_t head_dim,
                                                float scale);

// S query rows one after another ([S][n_heads][head_dim] in and out). When S
// equals the cache row count, row i sees cache rows 0..i (causal); otherwise every
// row sees the whole cache. The window then keeps the last rows of what a row sees.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_causal_with_scale(
    std::span<const float> q, std::span<const float> k, std::span<const float> v,
    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
    std::optional<std::uint64_t> window, float scale);

namespace detail {
// The two paths of attention_with_scale after its shape tests (the vector one has
// its own translation unit); both give the same bits. T = k.size() / (n_kv * head_dim).
void attention_scalar(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                      std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
                      float scale, float* out);
void attention_avx2(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim, float scale,
                    float* out);
}  // namespace detail

}  // namespace vemo::ops
