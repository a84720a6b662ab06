// AVX-512 register tiles of linear_cpu, compiled for that target function by
// function and chosen at run time. A 512-bit register holds the eight lanes of
// two outputs side by side, each half running exactly the dot_avx2 sequence of
// its own element: one fused multiply-add per block of eight, blocks in
// increasing order. Only AVX-512F instructions are used.
#include <immintrin.h>

#include "ops/linear.h"

#define VEMO_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace vemo::ops::detail {
namespace {

constexpr int kPairs = static_cast<int>(kPanelGroupAvx512) / 2;
static_assert(kPanelGroupAvx512 == 12 && kTileRowsAvx512 == 4);

// The eight values at p in both halves of a register (one 256-bit broadcast
// load). The all-ones zero-masking form is the plain broadcast; the unmasked
// intrinsic trips a false uninitialised-value warning in g++ 12.
VEMO_AVX512 inline __m512 both_halves(const float* p) {
  return _mm512_castpd_ps(
      _mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(reinterpret_cast<const double*>(p))));
}

// The eight values at lo, then the eight at hi (one load, one load-and-insert).
// The all-ones merging form of the insert is the plain one, as above.
VEMO_AVX512 inline __m512 side_by_side(const float* lo, const float* hi) {
  const __m512d low = _mm512_castpd256_pd512(_mm256_loadu_pd(reinterpret_cast<const double*>(lo)));
  return _mm512_castpd_ps(_mm512_mask_insertf64x4(
      low, 0xFF, low, _mm256_loadu_pd(reinterpret_cast<const double*>(hi)), 1));
}

// Index vectors of the lane transpose below, one pair per stage.
VEMO_AVX512 inline __m512i stage_index(int stage, int v) {
  alignas(64) int idx[16];
  for (int p = 0; p < 16; ++p) {
    switch (stage) {
      case 0: idx[p] = 16 * (p & 1) + (p & 14) + v; break;
      case 1: idx[p] = 16 * ((p >> 1) & 1) + (p & 13) + 2 * v; break;
      default:
        idx[p] = 16 * (p >> 3) + 8 * (p & 1) + 4 * v + 2 * ((p >> 2) & 1) + ((p >> 1) & 1);
        break;
    }
  }
  return _mm512_load_si512(idx);
}

// Lane sums of sixteen elements: a[q] holds elements 2q and 2q+1, eight lanes
// each. Three rounds of two-source permutes turn the lanes into registers
// (register l holds lane l of all sixteen elements, element e at position e),
// which are then added in lane order, so every element gets
// ((((((L0 + L1) + L2) + L3) + L4) + L5) + L6) + L7 with one rounding per addition.
VEMO_AVX512 __attribute__((always_inline)) inline __m512 lane_sums16(const __m512 (&a)[8]) {
  __m512 b[8], c[8], d[8];
#pragma GCC unroll 8
  for (int v = 0; v < 2; ++v) {
    const __m512i idx = stage_index(0, v);
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) b[2 * k + v] = _mm512_permutex2var_ps(a[2 * k], idx, a[2 * k + 1]);
  }
#pragma GCC unroll 8
  for (int u = 0; u < 2; ++u) {
    const __m512i idx = stage_index(1, u);
#pragma GCC unroll 8
    for (int hi = 0; hi < 2; ++hi) {
#pragma GCC unroll 8
      for (int v = 0; v < 2; ++v) {
        c[hi * 4 + u * 2 + v] = _mm512_permutex2var_ps(b[hi * 4 + v], idx, b[hi * 4 + 2 + v]);
      }
    }
  }
#pragma GCC unroll 8
  for (int w = 0; w < 2; ++w) {
    const __m512i idx = stage_index(2, w);
#pragma GCC unroll 8
    for (int l = 0; l < 4; ++l) d[w * 4 + l] = _mm512_permutex2var_ps(c[l], idx, c[4 + l]);
  }
  __m512 s = d[0];
#pragma GCC unroll 8
  for (int l = 1; l < 8; ++l) s = _mm512_add_ps(s, d[l]);
  return s;
}

// The values of v from lane `first` on, moved down to lane 0.
VEMO_AVX512 inline __m512 from_lane(__m512 v, int first) {
  if (first == 0) return v;
  const __m512i idx =
      _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                       _mm512_set1_epi32(first));
  return _mm512_permutex2var_ps(v, _mm512_and_si512(idx, _mm512_set1_epi32(15)), v);
}

// NR activation rows (up to four) against the twelve weight rows of a panel:
// 24 accumulators, six weight registers loaded per block and reused by every
// row, one broadcast per row.
template <int NR, bool kPack>
VEMO_AVX512 void tile(const PanelTile& t) {
  __m512 acc[NR][kPairs];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i)
#pragma GCC unroll 16
    for (int q = 0; q < kPairs; ++q)
      acc[i][q] = t.resume ? _mm512_load_ps(t.carry + (i * kPairs + q) * 16) : _mm512_setzero_ps();
  const float* xr[NR];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i) xr[i] = t.x + i * t.in_f;
  float* p = t.panel;
  for (std::uint64_t s = 0; s < t.steps; ++s, p += kPairs * 16) {
    __m512 wv[kPairs];
    if constexpr (kPack) {
      // The loads of the weight rows hide behind this tile's multiply-adds,
      // which a separate packing pass could not.
#pragma GCC unroll 16
      for (int q = 0; q < kPairs; ++q) {
        const float* lo = t.w + 2 * q * t.in_f + s * 8;
        wv[q] = side_by_side(lo, lo + t.in_f);
        _mm512_store_ps(p + q * 16, wv[q]);
      }
    } else {
#pragma GCC unroll 16
      for (int q = 0; q < kPairs; ++q) wv[q] = _mm512_load_ps(p + q * 16);
    }
#pragma GCC unroll 16
    for (int i = 0; i < NR; ++i) {
      const __m512 xv = both_halves(xr[i] + s * 8);
#pragma GCC unroll 16
      for (int q = 0; q < kPairs; ++q) acc[i][q] = _mm512_fmadd_ps(wv[q], xv, acc[i][q]);
    }
  }
  if (t.out == nullptr) {
#pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 16
      for (int q = 0; q < kPairs; ++q) _mm512_store_ps(t.carry + (i * kPairs + q) * 16, acc[i][q]);
    return;
  }
  // Lane sums sixteen elements at a time. Outputs 0-7: two rows per transpose,
  // row i in positions 0-7, row i+1 in 8-15. Outputs 8-11: four rows per
  // transpose, row i+k in positions 4k to 4k+3. Missing rows are zeros whose
  // sums are never stored.
  const unsigned outs = static_cast<unsigned>(t.outs);
  const __mmask16 low = static_cast<__mmask16>((1u << (outs < 8 ? outs : 8)) - 1);
  const __mmask16 high = static_cast<__mmask16>(outs > 8 ? (1u << (outs - 8)) - 1 : 0);
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < NR; i += 2) {
    __m512 a[8];
#pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) {
      a[q] = acc[i][q];
      a[4 + q] = i + 1 < NR ? acc[i + 1][q] : zero;
    }
    const __m512 s = lane_sums16(a);
    _mm512_mask_storeu_ps(t.out + i * t.out_f, low, s);
    if (i + 1 < NR) _mm512_mask_storeu_ps(t.out + (i + 1) * t.out_f, low, from_lane(s, 8));
  }
  if (high == 0) return;
  __m512 a[8];
#pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = k < NR ? acc[k][4] : zero;
    a[2 * k + 1] = k < NR ? acc[k][5] : zero;
  }
  const __m512 s = lane_sums16(a);
#pragma GCC unroll 16
  for (int k = 0; k < NR; ++k)
    _mm512_mask_storeu_ps(t.out + k * t.out_f + 8, high, from_lane(s, 4 * k));
}

template <bool kPack>
void tile_of(const PanelTile& t, unsigned rows) {
  switch (rows) {
    case 4: tile<4, kPack>(t); break;
    case 3: tile<3, kPack>(t); break;
    case 2: tile<2, kPack>(t); break;
    case 1: tile<1, kPack>(t); break;
    default: break;
  }
}

}  // namespace

void panel_tile_avx512(const PanelTile& t, unsigned rows) {
  if (t.w != nullptr) {
    tile_of<true>(t, rows);
  } else {
    tile_of<false>(t, rows);
  }
}

}  // namespace vemo::ops::detail
