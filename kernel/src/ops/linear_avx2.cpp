// AVX2+FMA dot products, compiled for that target function by function so the
// rest of the library runs on any x86-64 processor. Every output element takes
// the exact order of dot_avx2: eight fused lanes over the full blocks in
// increasing order, lanes summed left to right, then an unfused tail.
#include <immintrin.h>

#include "ops/linear.h"

#define VEMO_AVX2 __attribute__((target("avx2,fma")))

namespace vemo::ops {
namespace {

VEMO_AVX2 inline float lane_sum(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  return ((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7];
}

inline float tail_sum(float s, const float* a, const float* b, std::uint64_t from,
                      std::uint64_t n) {
  for (std::uint64_t i = from; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// NR activation rows times NO weight rows, each loaded weight block reused
// across the rows and each activation block across the outputs.
// The loops over NR and NO are unrolled by pragma: left rolled, g++ keeps
// the accumulators in memory and every step pays a store and a reload.
template <int NR, int NO>
VEMO_AVX2 inline void micro(const float* x, const float* w, float* out, std::uint64_t in_f,
                            std::uint64_t out_f, std::uint64_t r, std::uint64_t o) {
  __m256 acc[NR][NO];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i)
#pragma GCC unroll 16
    for (int j = 0; j < NO; ++j) acc[i][j] = _mm256_setzero_ps();
  const float* xr[NR];
  const float* wo[NO];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i) xr[i] = x + (r + i) * in_f;
#pragma GCC unroll 16
  for (int j = 0; j < NO; ++j) wo[j] = w + (o + j) * in_f;
  const std::uint64_t full = in_f & ~std::uint64_t{7};
  for (std::uint64_t k = 0; k < full; k += 8) {
    __m256 wv[NO];
#pragma GCC unroll 16
    for (int j = 0; j < NO; ++j) wv[j] = _mm256_loadu_ps(wo[j] + k);
#pragma GCC unroll 16
    for (int i = 0; i < NR; ++i) {
      const __m256 xv = _mm256_loadu_ps(xr[i] + k);
#pragma GCC unroll 16
      for (int j = 0; j < NO; ++j) acc[i][j] = _mm256_fmadd_ps(wv[j], xv, acc[i][j]);
    }
  }
  for (int i = 0; i < NR; ++i) {
    for (int j = 0; j < NO; ++j) {
      const float s = lane_sum(acc[i][j]);
      out[(r + i) * out_f + o + j] = tail_sum(s, wo[j], xr[i], full, in_f);
    }
  }
}

// Four activation rows against three weight rows: twelve accumulators, three
// weight and four activation loads per twelve fused multiply-adds, all in registers.
VEMO_AVX2 void strip_of_four(const float* x, const float* w, float* out, std::uint64_t in_f,
                             std::uint64_t out_f, std::uint64_t r, std::uint64_t o0,
                             std::uint64_t o1) {
  std::uint64_t o = o0;
  for (; o + 3 <= o1; o += 3) micro<4, 3>(x, w, out, in_f, out_f, r, o);
  for (; o < o1; ++o) micro<4, 1>(x, w, out, in_f, out_f, r, o);
}

// Fewer than four rows: each weight row is read once, front to back, for all of
// them. Two or three rows keep one weight row at a time. A single row takes
// four weight rows side by side: one output's sum is a chain of dependent
// multiply-adds, which alone cannot keep up with the memory a thread can read
// (measured on the decode step: four chains stream the weights some 10 %
// faster than one).
template <int NR>
VEMO_AVX2 void few_rows(const float* x, const float* w, float* out, std::uint64_t in_f,
                        std::uint64_t out_f, std::uint64_t r, std::uint64_t o0, std::uint64_t o1) {
  std::uint64_t o = o0;
  if constexpr (NR == 1) {
    for (; o + 4 <= o1; o += 4) micro<1, 4>(x, w, out, in_f, out_f, r, o);
  }
  for (; o < o1; ++o) micro<NR, 1>(x, w, out, in_f, out_f, r, o);
}

// NR activation rows against the four packed weight rows of a panel: twelve
// accumulators at most, the rows' blocks held while each weight block is loaded.
template <int NR, bool kPack>
VEMO_AVX2 void panel_tile(const detail::PanelTile& t) {
  constexpr int G = static_cast<int>(detail::kPanelGroupAvx2);
  __m256 acc[NR][G];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i)
#pragma GCC unroll 16
    for (int j = 0; j < G; ++j)
      acc[i][j] = t.resume ? _mm256_load_ps(t.carry + (i * G + j) * 8) : _mm256_setzero_ps();
  const float* xr[NR];
#pragma GCC unroll 16
  for (int i = 0; i < NR; ++i) xr[i] = t.x + i * t.in_f;
  float* p = t.panel;
  for (std::uint64_t s = 0; s < t.steps; ++s, p += G * 8) {
    __m256 xv[NR];
#pragma GCC unroll 16
    for (int i = 0; i < NR; ++i) xv[i] = _mm256_loadu_ps(xr[i] + s * 8);
#pragma GCC unroll 16
    for (int j = 0; j < G; ++j) {
      __m256 wv;
      if constexpr (kPack) {
        // Packing inside the first tile hides the weight loads behind its
        // multiply-adds, which a separate packing pass could not.
        wv = _mm256_loadu_ps(t.w + j * t.in_f + s * 8);
        _mm256_store_ps(p + j * 8, wv);
      } else {
        wv = _mm256_load_ps(p + j * 8);
      }
#pragma GCC unroll 16
      for (int i = 0; i < NR; ++i) acc[i][j] = _mm256_fmadd_ps(wv, xv[i], acc[i][j]);
    }
  }
  if (t.out == nullptr) {
#pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 16
      for (int j = 0; j < G; ++j) _mm256_store_ps(t.carry + (i * G + j) * 8, acc[i][j]);
    return;
  }
  for (int i = 0; i < NR; ++i) {
    for (std::uint64_t j = 0; j < t.outs; ++j) t.out[i * t.out_f + j] = lane_sum(acc[i][j]);
  }
}

}  // namespace

VEMO_AVX2 float dot_avx2(std::span<const float> a, std::span<const float> b) {
  const std::uint64_t n = a.size() < b.size() ? a.size() : b.size();
  const std::uint64_t full = n & ~std::uint64_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (std::uint64_t k = 0; k < full; k += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a.data() + k), _mm256_loadu_ps(b.data() + k), acc);
  }
  return tail_sum(lane_sum(acc), a.data(), b.data(), full, n);
}

namespace detail {

VEMO_AVX2 void linear_block_avx2(const float* x, const float* w, float* out, std::uint64_t in_f,
                                 std::uint64_t out_f, std::uint64_t r0, std::uint64_t r1,
                                 std::uint64_t o0, std::uint64_t o1) {
  std::uint64_t r = r0;
  for (; r + 4 <= r1; r += 4) strip_of_four(x, w, out, in_f, out_f, r, o0, o1);
  switch (r1 - r) {
    case 3: few_rows<3>(x, w, out, in_f, out_f, r, o0, o1); break;
    case 2: few_rows<2>(x, w, out, in_f, out_f, r, o0, o1); break;
    case 1: few_rows<1>(x, w, out, in_f, out_f, r, o0, o1); break;
    default: break;
  }
}

VEMO_AVX2 void pack_panel_avx2(const float* w, std::uint64_t in_f, std::uint64_t rows,
                               std::uint64_t group, std::uint64_t steps, float* panel) {
  for (std::uint64_t j = 0; j < group; ++j) {
    float* dst = panel + j * 8;
    if (j < rows) {
      const float* src = w + j * in_f;
      for (std::uint64_t s = 0; s < steps; ++s) {
        _mm256_store_ps(dst + s * group * 8, _mm256_loadu_ps(src + s * 8));
      }
    } else {
      for (std::uint64_t s = 0; s < steps; ++s)
        _mm256_store_ps(dst + s * group * 8, _mm256_setzero_ps());
    }
  }
}

void panel_tile_avx2(const PanelTile& t, unsigned rows) {
  static_assert(kTileRowsAvx2 == 3);
  const bool pack = t.w != nullptr;
  switch (rows) {
    case 3: pack ? panel_tile<3, true>(t) : panel_tile<3, false>(t); break;
    case 2: pack ? panel_tile<2, true>(t) : panel_tile<2, false>(t); break;
    case 1: pack ? panel_tile<1, true>(t) : panel_tile<1, false>(t); break;
    default: break;
  }
}

}  // namespace detail
}  // namespace vemo::ops
