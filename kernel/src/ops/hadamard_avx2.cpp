// AVX2 forms of the Hadamard butterflies, compiled for that target function by
// function. Only separate adds, subtracts and multiplies are used (nothing is
// fused), each element in the order of the scalar code, so both paths give
// the same bits.
#include <immintrin.h>

#include <cmath>

#include "ops/hadamard.h"

#define VEMO_AVX2 __attribute__((target("avx2,fma")))

namespace vemo::ops::detail {
namespace {

// (a, b) -> (a + b, a - b) for lanes paired `h` apart inside one register:
// `swapped` holds each lane's partner, so the low lane of a pair computes
// v + swapped (a + b) and the high lane swapped - v (a - b).
template <int kBlend>
VEMO_AVX2 inline __m256 in_lane_stage(__m256 v, __m256 swapped) {
  return _mm256_blend_ps(_mm256_add_ps(v, swapped), _mm256_sub_ps(swapped, v), kBlend);
}

VEMO_AVX2 inline void radix2(float* ra, float* rb) {
  const __m256 a = _mm256_loadu_ps(ra);
  const __m256 b = _mm256_loadu_ps(rb);
  _mm256_storeu_ps(ra, _mm256_add_ps(a, b));
  _mm256_storeu_ps(rb, _mm256_sub_ps(a, b));
}

// Stages h and 2h together over rows a, b = a + h, c = a + 2h, d = a + 3h.
VEMO_AVX2 inline void radix4(float* ra, float* rb, float* rc, float* rd) {
  const __m256 a = _mm256_loadu_ps(ra);
  const __m256 b = _mm256_loadu_ps(rb);
  const __m256 c = _mm256_loadu_ps(rc);
  const __m256 d = _mm256_loadu_ps(rd);
  const __m256 ab_sum = _mm256_add_ps(a, b);
  const __m256 ab_diff = _mm256_sub_ps(a, b);
  const __m256 cd_sum = _mm256_add_ps(c, d);
  const __m256 cd_diff = _mm256_sub_ps(c, d);
  _mm256_storeu_ps(ra, _mm256_add_ps(ab_sum, cd_sum));
  _mm256_storeu_ps(rb, _mm256_add_ps(ab_diff, cd_diff));
  _mm256_storeu_ps(rc, _mm256_sub_ps(ab_sum, cd_sum));
  _mm256_storeu_ps(rd, _mm256_sub_ps(ab_diff, cd_diff));
}

inline void radix2_scalar(float* ra, float* rb, std::uint64_t k0, std::uint64_t k1) {
  for (std::uint64_t k = k0; k < k1; ++k) {
    const float a = ra[k];
    const float b = rb[k];
    ra[k] = a + b;
    rb[k] = a - b;
  }
}

inline void radix4_scalar(float* ra, float* rb, float* rc, float* rd, std::uint64_t k0,
                          std::uint64_t k1) {
  for (std::uint64_t k = k0; k < k1; ++k) {
    const float ab_sum = ra[k] + rb[k];
    const float ab_diff = ra[k] - rb[k];
    const float cd_sum = rc[k] + rd[k];
    const float cd_diff = rc[k] - rd[k];
    ra[k] = ab_sum + cd_sum;
    rb[k] = ab_diff + cd_diff;
    rc[k] = ab_sum - cd_sum;
    rd[k] = ab_diff - cd_diff;
  }
}

// Butterfly stages from h = h0 upward over t rows of `width` lanes each.
VEMO_AVX2 void row_stages(float* p, std::uint64_t t, std::uint64_t width, std::uint64_t h0) {
  const std::uint64_t vec = width & ~std::uint64_t{7};
  std::uint64_t h = h0;
  while (h < t) {
    if (4 * h <= t) {
      for (std::uint64_t s = 0; s < t; s += 4 * h) {
        for (std::uint64_t i = s; i < s + h; ++i) {
          float* ra = p + i * width;
          float* rb = ra + h * width;
          float* rc = rb + h * width;
          float* rd = rc + h * width;
          for (std::uint64_t k = 0; k < vec; k += 8) radix4(ra + k, rb + k, rc + k, rd + k);
          radix4_scalar(ra, rb, rc, rd, vec, width);
        }
      }
      h *= 4;
    } else {
      for (std::uint64_t s = 0; s < t; s += 2 * h) {
        for (std::uint64_t i = s; i < s + h; ++i) {
          float* ra = p + i * width;
          float* rb = ra + h * width;
          for (std::uint64_t k = 0; k < vec; k += 8) radix2(ra + k, rb + k);
          radix2_scalar(ra, rb, vec, width);
        }
      }
      h *= 2;
    }
  }
}

}  // namespace

VEMO_AVX2 void fwht_stages_avx2(float* x, std::uint64_t n) {
  if (n < 8) {
    row_stages(x, n, 1, 1);
    return;
  }
  // Stages 1, 2 and 4 stay inside each block of eight.
  for (std::uint64_t s = 0; s < n; s += 8) {
    __m256 v = _mm256_loadu_ps(x + s);
    v = in_lane_stage<0xAA>(v, _mm256_permute_ps(v, 0xB1));
    v = in_lane_stage<0xCC>(v, _mm256_permute_ps(v, 0x4E));
    v = in_lane_stage<0xF0>(v, _mm256_permute2f128_ps(v, v, 0x01));
    _mm256_storeu_ps(x + s, v);
  }
  // From h = 8 on, a stage is a butterfly between runs of h neighbours: view
  // the array as n/8 rows of eight lanes.
  row_stages(x, n / 8, 8, 1);
}

VEMO_AVX2 void tile_columns_avx2(const float* src, float* dst, std::uint64_t stride,
                                 std::uint64_t t, std::uint64_t width, const float* signs,
                                 bool signs_after, float* panel) {
  const bool before = signs != nullptr && !signs_after;
  const bool after = signs != nullptr && signs_after;
  const std::uint64_t vec = width & ~std::uint64_t{7};

  for (std::uint64_t i = 0; i < t; ++i) {
    const float* s = src + i * stride;
    float* p = panel + i * width;
    if (before) {
      const __m256 sg = _mm256_set1_ps(signs[i]);
      for (std::uint64_t k = 0; k < vec; k += 8) {
        _mm256_storeu_ps(p + k, _mm256_mul_ps(sg, _mm256_loadu_ps(s + k)));
      }
      for (std::uint64_t k = vec; k < width; ++k) p[k] = signs[i] * s[k];
    } else {
      for (std::uint64_t k = 0; k < vec; k += 8) _mm256_storeu_ps(p + k, _mm256_loadu_ps(s + k));
      for (std::uint64_t k = vec; k < width; ++k) p[k] = s[k];
    }
  }

  if (t >= 2) {
    if (width == 1) {
      fwht_stages_avx2(panel, t);
    } else {
      row_stages(panel, t, width, 1);
    }
  }

  const float c = 1.0f / std::sqrt(static_cast<float>(t));
  const __m256 cv = _mm256_set1_ps(c);
  const bool scale = t >= 2;
  for (std::uint64_t i = 0; i < t; ++i) {
    const float* p = panel + i * width;
    float* d = dst + i * stride;
    const __m256 sg = _mm256_set1_ps(after ? signs[i] : 1.0f);
    for (std::uint64_t k = 0; k < vec; k += 8) {
      __m256 v = _mm256_loadu_ps(p + k);
      if (scale) v = _mm256_mul_ps(v, cv);
      if (after) v = _mm256_mul_ps(sg, v);
      _mm256_storeu_ps(d + k, v);
    }
    for (std::uint64_t k = vec; k < width; ++k) {
      float v = p[k];
      if (scale) v = v * c;
      if (after) v = signs[i] * v;
      d[k] = v;
    }
  }
}

}  // namespace vemo::ops::detail
