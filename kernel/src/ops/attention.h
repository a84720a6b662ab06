// Scaled dot-product attention of query rows against a key/value cache, with
// grouped key/value heads and an optional sliding window. Large calls spread
// key/value head groups (and query rows) over the worker pool while the calling
// thread blocks; every head is computed whole inside one work item, so the bits
// never depend on the thread count. Inputs are never modified and a failed call
// returns no partial result.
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
// Each key/value head with its query heads is one work item on the pool once the
// cache is long enough to pay for it; smaller calls stay on the calling thread.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, std::uint64_t n_heads,
                                                std::uint64_t n_kv, std::uint64_t head_dim,
                                                float scale);

// S query rows one after another ([S][n_heads][head_dim] in and out). When S
// equals the cache row count, row i sees cache rows 0..i (causal); otherwise every
// row sees the whole cache. The window then keeps the last rows of what a row sees.
// Each row equals attention_with_scale over the rows it sees, bit for bit; blocks
// of rows times key/value heads are the work items on the pool.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_causal_with_scale(
    std::span<const float> q, std::span<const float> k, std::span<const float> v,
    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
    std::optional<std::uint64_t> window, float scale);

namespace detail {
// Calls whose work (cache rows seen, summed over query rows, times n_heads *
// head_dim) is below this stay on the calling thread: the pool's hand-off costs
// more than it saves on short caches.
inline constexpr std::uint64_t kParallelWork = std::uint64_t{1} << 18;

// Cache rows per transposed key block of the vector path.
inline constexpr std::uint64_t kKeyBlockRows = 32;

// The two paths for key/value heads [j0, j1) of one query row, with their query
// heads (n_heads = n_kv * group). q and out are whole rows (out zero on entry,
// only the range's heads written); k and v start at cache row 0. Both give the
// same bits. p is scratch of (j1 - j0) * group * t_rows floats; kt of head_dim *
// kKeyBlockRows (vector path only). The vector path has its own translation unit.
void attention_heads_scalar(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                            std::uint64_t n_kv, std::uint64_t group, std::uint64_t head_dim,
                            std::uint64_t j0, std::uint64_t j1, float scale, float* out, float* p);
void attention_heads_avx2(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                          std::uint64_t n_kv, std::uint64_t group, std::uint64_t head_dim,
                          std::uint64_t j0, std::uint64_t j1, float scale, float* out, float* p,
                          float* kt);
}  // namespace detail

}  // namespace vemo::ops
