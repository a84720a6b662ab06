// Scaled dot-product attention of query rows against a key/value cache, with
// grouped key/value heads and an optional sliding window. Large calls run on the
// worker pool while the calling thread blocks; every score and every head's
// softmax is computed whole inside one work item, and every output value is
// one running sum over the cache rows in order (whose steps may pass from
// thread to thread), all in the same order as on one thread, so the bits
// never depend on the thread count. Inputs are never modified and a failed
// call returns no partial result.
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
// Once the cache is long enough to pay for the pool, the scores are split over it
// by blocks of cache rows, the softmax by query heads, and the value sums again
// by blocks of cache rows, each block continuing the running sums where the
// previous block's thread left them; shorter calls stay on the calling thread.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, std::uint64_t n_heads,
                                                std::uint64_t n_kv, std::uint64_t head_dim,
                                                float scale);

// S query rows one after another ([S][n_heads][head_dim] in and out). When S
// equals the cache row count, row i sees cache rows 0..i (causal); otherwise every
// row sees the whole cache. The window then keeps the last rows of what a row sees.
// Each row equals attention_with_scale over the rows it sees, bit for bit. With
// AVX2 (or AVX-512) and five rows or more, blocks of 8 (16) rows go through the
// vector lanes together, one row per lane; work items are runs of such blocks by
// one key/value head. Otherwise work items are blocks of rows (times runs of
// key/value heads when there are few rows), one row at a time. Large calls run
// the items on the pool, each row and head on one thread.
// Errors: ShapeMismatch.
Result<std::vector<float>> attention_causal_with_scale(
    std::span<const float> q, std::span<const float> k, std::span<const float> v,
    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
    std::optional<std::uint64_t> window, float scale);

// attention_causal_with_scale writing into `out` (q's length), for callers
// that reuse a buffer; every value is overwritten. The shape errors come
// first, in the same order. Errors: ShapeMismatch.
Status attention_causal_with_scale_into(std::span<const float> q, std::span<const float> k,
                                        std::span<const float> v, std::uint64_t n_heads,
                                        std::uint64_t n_kv, std::uint64_t head_dim,
                                        std::optional<std::uint64_t> window, float scale,
                                        std::span<float> out);

namespace detail {
// Calls whose work (cache rows seen, summed over query rows, times n_heads *
// head_dim) is below this stay on the calling thread: the pool's hand-off costs
// more than it saves on short caches. Measured break-even with AVX2: between 32
// and 64 cache rows of 16 heads of 128 (some 15-25 us on one thread).
inline constexpr std::uint64_t kParallelWork = std::uint64_t{1} << 17;

// Cache rows per transposed key block of the one-row vector path.
inline constexpr std::uint64_t kKeyBlockRows = 32;

// One query row on its way through the three phases below: scores, weights,
// weighted values. q and out are whole rows (out zero before the values phase);
// k and v start at the first cache row that the query row sees. p holds the
// scores, then the weights, of query head h from element (h - h0) * p_stride.
struct RowArgs {
  const float* q;
  const float* k;
  const float* v;
  float* out;
  float* p;
  std::uint64_t h0, p_stride, n_kv, group, head_dim;
  float scale;
  float* scores(std::uint64_t h) const { return p + (h - h0) * p_stride; }
};

// Scores of cache rows [t0, t1) for the query heads of key/value heads
// [j0, j1). The two paths give the same bits; the vector one, in its own
// translation unit, needs kt of head_dim * kKeyBlockRows floats.
void scores_scalar(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j0,
                   std::uint64_t j1);
void scores_avx2(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j0,
                 std::uint64_t j1, float* kt);
// The scores of rows [0, t_rows) of query heads [h0, h1) turned into softmax
// weights.
void weights(const RowArgs& a, std::uint64_t t_rows, std::uint64_t h0, std::uint64_t h1);
// Value rows [0, t_rows) of key/value heads [j0, j1), weighted, added to out.
void values_scalar(const RowArgs& a, std::uint64_t t_rows, std::uint64_t j0, std::uint64_t j1);
void values_avx2(const RowArgs& a, std::uint64_t t_rows, std::uint64_t j0, std::uint64_t j1);

// Value rows [t0, t1) of key/value head j, values [i0, i1) of the head,
// weighted, added to the same values of the head's query heads in out: one
// step of the running sums, which a caller continues with rows t1 onwards.
// `ahead` is memory the caller reads next, which the vector path asks for a
// little at a time while the rows are added, so that its transfer overlaps the
// arithmetic (the scalar path, a reference, leaves it alone).
void values_block_scalar(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j,
                         std::uint64_t i0, std::uint64_t i1, std::span<const float> ahead);
void values_block_avx2(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j,
                       std::uint64_t i0, std::uint64_t i1, std::span<const float> ahead);

// The pooled one-row form takes its scores in blocks of this many cache rows.
inline constexpr std::uint64_t kScoreBlockRows = 64;
// It takes its value sums through the cache rows in blocks of this many rows,
// each block on one thread, which reads the block's rows whole (as memory
// serves best); ...
inline constexpr std::uint64_t kValueBlockRows = 64;
// ... a block's work is cut into slices of one key/value head and at most this
// many of its values, so that the thread with the next block may continue a
// slice's running sums as soon as it is done.
inline constexpr std::uint64_t kValueSliceCols = 128;

// Test switch: from the next call on, the thread that takes value block
// `block` of the pooled one-row form ends its wave as a stalled thread would,
// so that the value sums finish slice by slice. UINT64_MAX turns it off.
void stall_value_wave_at(std::uint64_t block);

// Query rows per lane block of the multi-row vector paths: one register lane
// per query row.
inline constexpr std::uint64_t kLanesAvx2 = 8;
inline constexpr std::uint64_t kLanesAvx512 = 16;

// Lane blocks per work item of the multi-row vector paths at most: the key
// and value heads of the rows they see are packed once for all of them.
inline constexpr std::uint64_t kMaxRunBlocks = 16;

// Up to kMaxRunBlocks * width consecutive query rows against the key/value head
// j, with the query heads j * group .. (j + 1) * group - 1 of each row, a
// block of `width` rows at a time. Every lane holds one query row and every
// value is its own in-order sum, as in RowArgs' phases: scores over i, a
// NaN-skipping maximum over the rows the lane sees, expf, a left-to-right sum,
// weights times the reciprocal, value rows added in order.
struct LaneRun {
  const float* q;  // [rows][n_heads][head_dim], the run's first query row
  const float* k;  // [T][n_kv][head_dim], cache row 0
  const float* v;  // [T][n_kv][head_dim], cache row 0
  float* out;      // [rows][n_heads][head_dim], the run's first output row
  std::uint64_t rows;
  std::uint64_t j, group, head_dim, n_kv, m;  // m = n_heads * head_dim
  float scale;
  // Cache rows [from[r], to[r]) seen by run row r, non-empty, both
  // non-decreasing in r; padded to whole blocks by repeating the last row,
  // whose extra lanes are computed but never stored.
  const std::uint64_t* from;
  const std::uint64_t* to;
  float* scratch;        // lane_scratch(width, group, head_dim, span) floats
  std::uint32_t* masks;  // span entries
};
// Floats of LaneRun::scratch for a run that sees `span` cache rows in all
// (to[last] - from[0]).
inline std::uint64_t lane_scratch(std::uint64_t width, std::uint64_t group, std::uint64_t head_dim,
                                  std::uint64_t span) {
  return width * group * (2 * head_dim + span) + 2 * span * head_dim;
}
void lane_run_avx2(const LaneRun& b);
void lane_run_avx512(const LaneRun& b);
}  // namespace detail

}  // namespace vemo::ops
