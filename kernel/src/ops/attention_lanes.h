// The multi-row attention of one LaneRun, written once for both vector widths.
// Included by attention_avx2.cpp and attention_avx512.cpp only, each of which
// first defines VEMO_LANES (its target attribute) and passes a lane type L with:
//   kWidth lanes, kAccumulators registers for a tile's sums, vector V, mask M,
//   zero, set1, load, store, broadcast, add, sub, mul, mask(bits), max,
//   add_where(acc, x, m) = m ? acc + x : acc, lane by lane,
//   max_where(cur, x, m) = m && x > cur ? x : cur (NaN never wins),
//   keep(x, m) = m ? x : +0,
//   exp(x) = expf(x) lane by lane, with expf's bits,
//   reciprocal_or_zero(sum) = sum > 0 ? 1 / sum : 0 (division, not an estimate).
// Every function compiled for the target is a template of L, so the two
// inclusions share no symbol.
//
// A lane holds one query row throughout, so no key or value row is ever
// transposed: a score is one running sum over i of separately rounded products,
// taken in order; the softmax runs lane by lane over the cache rows in order;
// each output value is a running sum over the cache rows in order. Lanes that do
// not see a cache row skip it through a mask.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ops/attention.h"

namespace vemo::ops::detail::lanes {

// A register tile of NQ lane vectors (query heads) by NX columns. Step u adds
// vec[q][u] * src[x][u] to acc[x][q] in every lane, with vec[q][u] at
// vec + q * vec_stride + u * width and src[x][u] at src + x * x_stride +
// u * u_stride. Steps [0, full0) and [full1, steps) are masked by masks[u].
// Scores: u is i and the columns are cache rows; values: u is the cache row and
// the columns are i.
struct Tile {
  const float* vec;
  std::uint64_t vec_stride;
  const float* src;
  std::uint64_t x_stride, u_stride;
  std::uint64_t steps, full0, full1;
  const std::uint32_t* masks;
  float* dst;  // column x of head q at dst + q * dst_stride + x * width
  std::uint64_t dst_stride;
  float scale;
  bool scaled;
};

// Heads of a tile at most; a wider group is taken in runs.
inline constexpr int kMaxTileHeads = 4;

template <class L, int NQ, int NX, bool kMasked>
VEMO_LANES __attribute__((always_inline)) inline void tile_steps(typename L::V (&acc)[NX][NQ],
                                                                 const Tile& t, std::uint64_t u0,
                                                                 std::uint64_t u1) {
  using V = typename L::V;
  for (std::uint64_t u = u0; u < u1; ++u) {
    V qv[NQ];
#pragma GCC unroll 8
    for (int q = 0; q < NQ; ++q) qv[q] = L::load(t.vec + q * t.vec_stride + u * L::kWidth);
    const float* s = t.src + u * t.u_stride;
    typename L::M m{};
    if constexpr (kMasked) m = L::mask(t.masks[u]);
#pragma GCC unroll 24
    for (int x = 0; x < NX; ++x) {
      const V b = L::broadcast(s + x * t.x_stride);
#pragma GCC unroll 8
      for (int q = 0; q < NQ; ++q) {
        // One product and one sum, each rounded: never fused.
        const V prod = L::mul(qv[q], b);
        if constexpr (kMasked) {
          acc[x][q] = L::add_where(acc[x][q], prod, m);
        } else {
          acc[x][q] = L::add(acc[x][q], prod);
        }
      }
    }
  }
}

template <class L, int NQ, int NX>
VEMO_LANES void tile(const Tile& t) {
  using V = typename L::V;
  V acc[NX][NQ];
#pragma GCC unroll 24
  for (int x = 0; x < NX; ++x)
#pragma GCC unroll 8
    for (int q = 0; q < NQ; ++q) acc[x][q] = L::zero();
  tile_steps<L, NQ, NX, true>(acc, t, 0, t.full0);
  tile_steps<L, NQ, NX, false>(acc, t, t.full0, t.full1);
  tile_steps<L, NQ, NX, true>(acc, t, t.full1, t.steps);
  const V sc = L::set1(t.scale);
#pragma GCC unroll 24
  for (int x = 0; x < NX; ++x)
#pragma GCC unroll 8
    for (int q = 0; q < NQ; ++q)
      L::store(t.dst + q * t.dst_stride + x * L::kWidth,
               t.scaled ? L::mul(acc[x][q], sc) : acc[x][q]);
}

// The last nx < NX columns in one narrower tile.
template <class L, int NQ, int NX>
VEMO_LANES void tile_upto(std::uint64_t nx, const Tile& t) {
  if constexpr (NX > 1) {
    if (nx < NX) return tile_upto<L, NQ, NX - 1>(nx, t);
  }
  tile<L, NQ, NX>(t);
}

template <class L, int NQ>
VEMO_LANES void columns(const Tile& whole, std::uint64_t n) {
  constexpr int NX = L::kAccumulators / NQ;
  Tile t = whole;
  std::uint64_t x = 0;
  for (; x + NX <= n; x += NX) {
    t.src = whole.src + x * whole.x_stride;
    t.dst = whole.dst + x * L::kWidth;
    tile<L, NQ, NX>(t);
  }
  if (x < n) {
    t.src = whole.src + x * whole.x_stride;
    t.dst = whole.dst + x * L::kWidth;
    tile_upto<L, NQ, NX - 1>(n - x, t);
  }
}

template <class L>
VEMO_LANES void columns_of(int heads, const Tile& t, std::uint64_t n) {
  switch (heads) {
    case 1: columns<L, 1>(t, n); break;
    case 2: columns<L, 2>(t, n); break;
    case 3: columns<L, 3>(t, n); break;
    default: columns<L, 4>(t, n); break;
  }
}

// Scores of one head, [span][width] from cache row lo, into softmax weights in
// place: the maximum over the rows each lane sees (NaN passed over), expf of
// the differences, their sum left to right, and the weights as products with
// its reciprocal. Rows a lane does not see get weight +0.
template <class L>
VEMO_LANES void softmax(float* p, std::uint64_t span, std::uint64_t full0, std::uint64_t full1,
                        const std::uint32_t* masks) {
  using V = typename L::V;
  constexpr std::uint64_t W = L::kWidth;
  V mx = L::set1(-std::numeric_limits<float>::infinity());
  for (std::uint64_t u = 0; u < span; ++u) {
    const V x = L::load(p + u * W);
    mx = u >= full0 && u < full1 ? L::max(mx, x) : L::max_where(mx, x, L::mask(masks[u]));
  }
  for (std::uint64_t u = 0; u < span; ++u) {
    float* row = p + u * W;
    const V d = L::sub(L::load(row), mx);
    if (u >= full0 && u < full1) {
      L::store(row, L::exp(d));
    } else {
      // Unseen lanes go in as 0: their scores may lie far outside the range
      // that the lanes compute without calling expf.
      const typename L::M m = L::mask(masks[u]);
      L::store(row, L::keep(L::exp(L::keep(d, m)), m));
    }
  }
  // The +0 of an unseen row leaves a sum unchanged: a sum that starts at +0
  // and adds values >= +0 (or NaN) is never -0.
  V sum = L::zero();
  for (std::uint64_t u = 0; u < span; ++u) sum = L::add(sum, L::load(p + u * W));
  const V f = L::reciprocal_or_zero(sum);
  for (std::uint64_t u = 0; u < span; ++u) L::store(p + u * W, L::mul(L::load(p + u * W), f));
}

// dst[c * dst_stride + r] = src[r * src_stride + c] for r, c < 8, in registers.
// Rows r and r + 4 share a register, one per 128-bit half, so that every
// shuffle stays within its half: those are cheaper than shuffles across halves.
template <class L>
VEMO_LANES inline void transpose8(const float* src, std::uint64_t src_stride, float* dst,
                                  std::uint64_t dst_stride) {
#pragma GCC unroll 2
  for (std::uint64_t c = 0; c < 8; c += 4) {
    __m256 r[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src + i * src_stride + c)),
                                  _mm_loadu_ps(src + (i + 4) * src_stride + c), 1);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    _mm256_storeu_ps(dst + (c + 0) * dst_stride, _mm256_shuffle_ps(t0, t2, 0x44));
    _mm256_storeu_ps(dst + (c + 1) * dst_stride, _mm256_shuffle_ps(t0, t2, 0xEE));
    _mm256_storeu_ps(dst + (c + 2) * dst_stride, _mm256_shuffle_ps(t1, t3, 0x44));
    _mm256_storeu_ps(dst + (c + 3) * dst_stride, _mm256_shuffle_ps(t1, t3, 0xEE));
  }
}

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols.
template <class L>
VEMO_LANES void transpose(const float* src, std::uint64_t src_stride, std::uint64_t rows,
                          std::uint64_t cols, float* dst, std::uint64_t dst_stride) {
  const std::uint64_t r8 = rows / 8 * 8, c8 = cols / 8 * 8;
  for (std::uint64_t r = 0; r < r8; r += 8) {
    for (std::uint64_t c = 0; c < c8; c += 8)
      transpose8<L>(src + r * src_stride + c, src_stride, dst + c * dst_stride + r, dst_stride);
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = r < r8 ? c8 : 0; c < cols; ++c)
      dst[c * dst_stride + r] = src[r * src_stride + c];
  }
}

// One block of W query rows (run rows r0 .. r0 + W - 1) against the packed
// key and value heads kp and vp, which start at cache row `base`.
template <class L>
VEMO_LANES void lane_block(const LaneRun& b, std::uint64_t r0, std::uint64_t base, const float* kp,
                           const float* vp) {
  constexpr std::uint64_t W = L::kWidth;
  const std::uint64_t g = b.group, hd = b.head_dim;
  const std::uint64_t* from = b.from + r0;
  const std::uint64_t* to = b.to + r0;
  const std::uint64_t lo = from[0], span = to[W - 1] - lo;
  // Cache rows [lo + full0, lo + full1) are seen by every lane; the others
  // need a mask of the lanes that see them.
  std::uint64_t full0 = from[W - 1] - lo, full1 = to[0] - lo;
  if (full0 >= full1) full0 = full1 = span;
  for (std::uint64_t u = 0; u < span; ++u) {
    if (u >= full0 && u < full1) continue;
    std::uint32_t bits = 0;
    for (std::uint64_t l = 0; l < W; ++l)
      bits |= static_cast<std::uint32_t>(from[l] <= lo + u && lo + u < to[l]) << l;
    b.masks[u] = bits;
  }
  float* qt = b.scratch;        // [g][hd][W]: the query heads, lane l = row l
  float* ot = qt + g * hd * W;  // [g][hd][W]: the output heads
  float* p = ot + g * hd * W;   // [g][span][W]: scores, then weights
  const std::uint64_t h0 = b.j * g;
  const std::uint64_t rows = std::min(W, b.rows - r0);
  transpose<L>(b.q + r0 * b.m + h0 * hd, b.m, rows, g * hd, qt, W);
  for (std::uint64_t l = rows; l < W; ++l) {
    for (std::uint64_t e = 0; e < g * hd; ++e) qt[e * W + l] = qt[e * W + rows - 1];
  }
  kp += (lo - base) * hd;
  vp += (lo - base) * hd;
  for (std::uint64_t q0 = 0; q0 < g; q0 += kMaxTileHeads) {
    const int nq = static_cast<int>(std::min<std::uint64_t>(kMaxTileHeads, g - q0));
    const Tile t{qt + q0 * hd * W,  hd * W,   kp,      hd,  1, hd, 0, hd, nullptr,
                 p + q0 * span * W, span * W, b.scale, true};
    columns_of<L>(nq, t, span);
  }
  for (std::uint64_t q = 0; q < g; ++q) softmax<L>(p + q * span * W, span, full0, full1, b.masks);
  for (std::uint64_t q0 = 0; q0 < g; q0 += kMaxTileHeads) {
    const int nq = static_cast<int>(std::min<std::uint64_t>(kMaxTileHeads, g - q0));
    const Tile t{p + q0 * span * W, span * W,         vp,     1,    hd,   span, full0, full1,
                 b.masks,           ot + q0 * hd * W, hd * W, 1.0f, false};
    columns_of<L>(nq, t, hd);
  }
  transpose<L>(ot, W, g * hd, rows, b.out + r0 * b.m + h0 * hd, b.m);
}

// Asks for the head slices of query and output rows [r0, r1) of a run ahead of
// their use: they sit a row of all heads apart, which the hardware does not
// foresee.
inline void prefetch_rows(const LaneRun& b, std::uint64_t r0, std::uint64_t r1) {
  const std::uint64_t bytes = b.group * b.head_dim * sizeof(float);
  const std::uint64_t h0 = b.j * b.group * b.head_dim;
  for (std::uint64_t r = r0; r < r1; ++r) {
    const char* q = reinterpret_cast<const char*>(b.q + r * b.m + h0);
    const char* o = reinterpret_cast<const char*>(b.out + r * b.m + h0);
    for (std::uint64_t at = 0; at < bytes; at += 64) {
      __builtin_prefetch(q + at, 0, 3);
      __builtin_prefetch(o + at, 1, 3);
    }
  }
}

template <class L>
VEMO_LANES void lane_run(const LaneRun& b) {
  constexpr std::uint64_t W = L::kWidth;
  const std::uint64_t hd = b.head_dim, kv_w = b.n_kv * hd;
  const std::uint64_t padded = (b.rows + W - 1) / W * W;
  const std::uint64_t lo = b.from[0], span = b.to[padded - 1] - lo;
  prefetch_rows(b, 0, std::min(W, b.rows));
  // [span][hd]: the key and value heads of the rows seen, packed once for all
  // blocks of the run. Cache rows sit n_kv * hd apart, often a multiple of
  // 4 KiB, where the rows of a tile would all fall into one set of the
  // first-level cache.
  float* kp = b.scratch + lane_scratch(W, b.group, hd, span) - 2 * span * hd;
  float* vp = kp + span * hd;
  constexpr std::uint64_t kAhead = 8;  // rows
  for (std::uint64_t u = 0; u < span; ++u) {
    if (u + kAhead < span) {
      const char* kn = reinterpret_cast<const char*>(b.k + (lo + u + kAhead) * kv_w + b.j * hd);
      const char* vn = reinterpret_cast<const char*>(b.v + (lo + u + kAhead) * kv_w + b.j * hd);
      for (std::uint64_t at = 0; at < hd * sizeof(float); at += 64) {
        __builtin_prefetch(kn + at, 0, 0);
        __builtin_prefetch(vn + at, 0, 0);
      }
    }
    std::copy_n(b.k + (lo + u) * kv_w + b.j * hd, hd, kp + u * hd);
    std::copy_n(b.v + (lo + u) * kv_w + b.j * hd, hd, vp + u * hd);
  }
  for (std::uint64_t r0 = 0; r0 < b.rows; r0 += W) {
    if (r0 + W < b.rows) prefetch_rows(b, r0 + W, std::min(r0 + 2 * W, b.rows));
    lane_block<L>(b, r0, lo, kp, vp);
  }
}

}  // namespace vemo::ops::detail::lanes
