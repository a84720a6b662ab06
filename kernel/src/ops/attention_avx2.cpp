// The AVX2 phases of attention. Every value keeps the order of the scalar path:
// a score is still one running sum over i, so the vectors run across eight cache
// rows at once (each lane its own sum, products and sums rounded apart, never
// fused), and value rows are added in row order with the vectors across i.
#include <immintrin.h>

#include <cstdint>

#include "ops/attention.h"

#define VEMO_AVX2 __attribute__((target("avx2,fma")))
#define VEMO_LANES VEMO_AVX2
#include "ops/attention_lanes.h"
#include "ops/exp_lanes.h"

namespace vemo::ops::detail {
namespace {

// Cache rows per score block: four groups of eight lanes.
constexpr std::uint64_t kRows = kKeyBlockRows;
static_assert(kRows == 32, "score_block holds four groups of eight lanes");
// Cache rows whose value rows are added to a register-held slice of the output.
constexpr std::uint64_t kValueRows = 16;

// Pulls rows [0, n) of one head's slice (row r at p + r*stride) towards L2 ahead
// of use: rows sit a page apart, beyond what the hardware prefetcher follows.
VEMO_AVX2 inline void prefetch_rows(const float* p, std::uint64_t stride, std::uint64_t n,
                                    std::uint64_t head_dim) {
  for (std::uint64_t r = 0; r < n; ++r) {
    const char* row = reinterpret_cast<const char*>(p + r * stride);
    for (std::uint64_t b = 0; b < head_dim * sizeof(float); b += 64)
      _mm_prefetch(row + b, _MM_HINT_T1);
  }
}

// Eight query rows, one per lane. Masks are whole lanes of ones or zeros.
struct Avx2Lanes {
  static constexpr std::uint64_t kWidth = kLanesAvx2;
  static constexpr int kAccumulators = 12;
  using V = __m256;
  using M = __m256;
  static VEMO_AVX2 V zero() { return _mm256_setzero_ps(); }
  static VEMO_AVX2 V set1(float x) { return _mm256_set1_ps(x); }
  static VEMO_AVX2 V load(const float* p) { return _mm256_loadu_ps(p); }
  static VEMO_AVX2 void store(float* p, V x) { _mm256_storeu_ps(p, x); }
  static VEMO_AVX2 V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static VEMO_AVX2 V add(V a, V b) { return _mm256_add_ps(a, b); }
  static VEMO_AVX2 V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static VEMO_AVX2 V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static VEMO_AVX2 V exp(V x) { return exp_lanes::exp_avx2(x); }
  static VEMO_AVX2 M mask(std::uint32_t bits) {
    const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lane);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane));
  }
  static VEMO_AVX2 V add_where(V acc, V x, M m) {
    return _mm256_blendv_ps(acc, _mm256_add_ps(acc, x), m);
  }
  static VEMO_AVX2 V keep(V x, M m) { return _mm256_and_ps(x, m); }
  // x > cur ? x : cur, as the scalar maximum: NaN x never replaces cur.
  static VEMO_AVX2 V max(V cur, V x) { return _mm256_max_ps(x, cur); }
  static VEMO_AVX2 V max_where(V cur, V x, M m) {
    return _mm256_blendv_ps(cur, x, _mm256_and_ps(_mm256_cmp_ps(x, cur, _CMP_GT_OQ), m));
  }
  static VEMO_AVX2 V reciprocal_or_zero(V sum) {
    const V pos = _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_GT_OQ);
    return _mm256_and_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), sum), pos);
  }
};

// kt[i*kRows + r] = key head j of cache row t0 + r, value i.
VEMO_AVX2 void transpose_block(const float* k, std::uint64_t kv_w, std::uint64_t head_dim,
                               float* kt) {
  lanes::transpose<Avx2Lanes>(k, kv_w, kRows, head_dim, kt, kRows);
}

// Scores of NQ query heads over one transposed block: lane r of group g holds
// the running sum of cache row g*8 + r, which takes the values i in order.
template <int NQ>
VEMO_AVX2 void score_block(const float* const* qh, const float* kt, std::uint64_t head_dim,
                           float scale, float* const* dst) {
  __m256 acc[NQ][4];
#pragma GCC unroll 8
  for (int h = 0; h < NQ; ++h)
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) acc[h][g] = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < head_dim; ++i) {
    const float* col = kt + i * kRows;
    const __m256 c0 = _mm256_loadu_ps(col);
    const __m256 c1 = _mm256_loadu_ps(col + 8);
    const __m256 c2 = _mm256_loadu_ps(col + 16);
    const __m256 c3 = _mm256_loadu_ps(col + 24);
#pragma GCC unroll 8
    for (int h = 0; h < NQ; ++h) {
      const __m256 qb = _mm256_broadcast_ss(qh[h] + i);
      acc[h][0] = _mm256_add_ps(acc[h][0], _mm256_mul_ps(qb, c0));
      acc[h][1] = _mm256_add_ps(acc[h][1], _mm256_mul_ps(qb, c1));
      acc[h][2] = _mm256_add_ps(acc[h][2], _mm256_mul_ps(qb, c2));
      acc[h][3] = _mm256_add_ps(acc[h][3], _mm256_mul_ps(qb, c3));
    }
  }
  const __m256 sc = _mm256_set1_ps(scale);
#pragma GCC unroll 8
  for (int h = 0; h < NQ; ++h)
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) _mm256_storeu_ps(dst[h] + g * 8, _mm256_mul_ps(acc[h][g], sc));
}

// The cache lines of some memory asked for a few at a time, spread over the
// steps of a loop.
struct Trickle {
  std::uintptr_t at, end;  // line addresses
  std::uint64_t per_step;
  VEMO_AVX2 inline void step() {
    for (std::uint64_t k = 0; k < per_step && at < end; ++k, at += 64)
      _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
  }
};

// oh[h][i..] += vr[i..] * ph[h][t] for NH query heads of one key/value head,
// rows t ascending: each value row is loaded once for all of them.
template <int NH, int NV>
VEMO_AVX2 inline void value_tile(float* const* oh, const float* const* ph, const float* v,
                                 std::uint64_t kv_w, std::uint64_t nt, std::uint64_t i,
                                 Trickle& ahead) {
  __m256 acc[NH][NV];
#pragma GCC unroll 2
  for (int h = 0; h < NH; ++h)
#pragma GCC unroll 4
    for (int g = 0; g < NV; ++g) acc[h][g] = _mm256_loadu_ps(oh[h] + i + 8 * g);
  for (std::uint64_t t = 0; t < nt; ++t) {
    ahead.step();
    const float* vr = v + t * kv_w + i;
    __m256 x[NV];
#pragma GCC unroll 4
    for (int g = 0; g < NV; ++g) x[g] = _mm256_loadu_ps(vr + 8 * g);
#pragma GCC unroll 2
    for (int h = 0; h < NH; ++h) {
      const __m256 pt = _mm256_broadcast_ss(ph[h] + t);
#pragma GCC unroll 4
      for (int g = 0; g < NV; ++g) acc[h][g] = _mm256_add_ps(acc[h][g], _mm256_mul_ps(x[g], pt));
    }
  }
#pragma GCC unroll 2
  for (int h = 0; h < NH; ++h)
#pragma GCC unroll 4
    for (int g = 0; g < NV; ++g) _mm256_storeu_ps(oh[h] + i + 8 * g, acc[h][g]);
}

// Values [i0, i1) of NH query heads from h over value rows [t0, t0 + nt).
template <int NH>
VEMO_AVX2 void value_columns(const RowArgs& a, std::uint64_t h, std::uint64_t t0, std::uint64_t nt,
                             const float* v, std::uint64_t i0, std::uint64_t i1, Trickle& ahead) {
  const std::uint64_t kv_w = a.n_kv * a.head_dim;
  float* oh[NH];
  const float* ph[NH];
  for (int q = 0; q < NH; ++q) {
    oh[q] = a.out + (h + q) * a.head_dim;
    ph[q] = a.scores(h + q) + t0;
  }
  std::uint64_t i = i0;
  for (; i + 32 <= i1; i += 32) value_tile<NH, 4>(oh, ph, v, kv_w, nt, i, ahead);
  for (; i + 8 <= i1; i += 8) value_tile<NH, 1>(oh, ph, v, kv_w, nt, i, ahead);
  for (; i < i1; ++i) {
    for (int q = 0; q < NH; ++q) {
      float o = oh[q][i];
      for (std::uint64_t t = 0; t < nt; ++t) o = o + v[t * kv_w + i] * ph[q][t];
      oh[q][i] = o;
    }
  }
}

}  // namespace

VEMO_AVX2 void values_block_avx2(const RowArgs& a, std::uint64_t t0, std::uint64_t t1,
                                 std::uint64_t j, std::uint64_t i0, std::uint64_t i1,
                                 std::span<const float> ahead) {
  const float* v = a.v + t0 * a.n_kv * a.head_dim + j * a.head_dim;
  const std::uint64_t nt = t1 - t0;
  // The tiles' row steps, over which the lines of `ahead` are spread.
  const std::uint64_t tiles = (i1 - i0) / 32 + (i1 - i0) % 32 / 8;
  const std::uint64_t steps = (a.group + 1) / 2 * tiles * nt;
  const auto first = reinterpret_cast<std::uintptr_t>(ahead.data()) & ~std::uintptr_t{63};
  const auto end = reinterpret_cast<std::uintptr_t>(ahead.data() + ahead.size());
  const std::uint64_t lines = (end - first + 63) / 64;
  Trickle trickle{first, end, steps == 0 ? lines : (lines + steps - 1) / steps};
  std::uint64_t h = j * a.group;
  const std::uint64_t h_end = h + a.group;
  for (; h + 2 <= h_end; h += 2) value_columns<2>(a, h, t0, nt, v, i0, i1, trickle);
  if (h < h_end) value_columns<1>(a, h, t0, nt, v, i0, i1, trickle);
  trickle.per_step = lines;
  trickle.step();
}

VEMO_AVX2 void scores_avx2(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j0,
                           std::uint64_t j1, float* kt) {
  const std::uint64_t kv_w = a.n_kv * a.head_dim, hd = a.head_dim;
  const std::uint64_t blocked = t0 + (t1 - t0) / kRows * kRows;
  // Rows run outermost so that each cache row is read for all heads while it
  // is at hand.
  for (std::uint64_t b = t0; b < blocked; b += kRows) {
    for (std::uint64_t j = j0; j < j1; ++j) {
      if (b + 2 * kRows <= blocked)
        prefetch_rows(a.k + (b + kRows) * kv_w + j * hd, kv_w, kRows, hd);
      transpose_block(a.k + b * kv_w + j * hd, kv_w, hd, kt);
      std::uint64_t h = j * a.group;
      const std::uint64_t h_end = h + a.group;
      for (; h + 2 <= h_end; h += 2) {
        const float* qh[2] = {a.q + h * hd, a.q + (h + 1) * hd};
        float* dst[2] = {a.scores(h) + b, a.scores(h + 1) + b};
        score_block<2>(qh, kt, hd, a.scale, dst);
      }
      if (h < h_end) {
        const float* qh[1] = {a.q + h * hd};
        float* dst[1] = {a.scores(h) + b};
        score_block<1>(qh, kt, hd, a.scale, dst);
      }
    }
  }
  // Rows past the last whole block: one row's lanes would sit mostly idle.
  scores_scalar(a, blocked, t1, j0, j1);
}

VEMO_AVX2 void values_avx2(const RowArgs& a, std::uint64_t t_rows, std::uint64_t j0,
                           std::uint64_t j1) {
  const std::uint64_t kv_w = a.n_kv * a.head_dim, hd = a.head_dim;
  // Blocks of rows, each added for every head while its rows are at hand.
  for (std::uint64_t t0 = 0; t0 < t_rows; t0 += kValueRows) {
    const std::uint64_t t1 = t_rows - t0 < kValueRows ? t_rows : t0 + kValueRows;
    for (std::uint64_t j = j0; j < j1; ++j) {
      if (t0 + 2 * kValueRows <= t_rows)
        prefetch_rows(a.v + (t0 + kValueRows) * kv_w + j * hd, kv_w, kValueRows, hd);
      values_block_avx2(a, t0, t1, j, 0, hd, {});
    }
  }
}


void lane_run_avx2(const LaneRun& b) {
  lanes::lane_run<Avx2Lanes>(b);
}

}  // namespace vemo::ops::detail
