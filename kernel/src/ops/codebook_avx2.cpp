// AVX2 codebook lookup. Values are copied from the codebook, never computed,
// so this path and the scalar one give the same bits; both stop at the first
// index that is not below the codebook length.
#include <immintrin.h>

#include <cstring>

#include "ops/codebook.h"

#define VEMO_AVX2 __attribute__((target("avx2,fma")))

namespace vemo::ops::detail {
namespace {

std::uint64_t lookup_tail(const std::uint8_t* idx, std::uint64_t from, std::uint64_t n,
                          const float* cb, std::uint64_t kc, float* out) {
  for (std::uint64_t j = from; j < n; ++j) {
    const std::uint8_t v = idx[j];
    if (v >= kc) return j;
    out[j] = cb[v];
  }
  return n;
}

// Bit i set when byte i of the 32 at p is not below kc (kc in 1..255).
VEMO_AVX2 inline std::uint32_t bad_mask(const std::uint8_t* p, __m256i kcv) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, kcv), v)));
}

}  // namespace

VEMO_AVX2 std::uint64_t lookup_avx2(const std::uint8_t* idx, std::uint64_t n, const float* cb,
                                    std::uint64_t kc, float* out) {
  if (kc == 0) return 0 < n ? 0 : n;
  const bool checked = kc < 256;
  const __m256i kcv = _mm256_set1_epi8(static_cast<char>(checked ? kc : 0));
  std::uint64_t j = 0;
  if (kc <= 16) {
    // Sixteen entries fit two registers: permute both, pick by bit 3.
    alignas(32) float table[16] = {};
    std::memcpy(table, cb, kc * sizeof(float));
    const __m256 lo = _mm256_load_ps(table);
    const __m256 hi = _mm256_load_ps(table + 8);
    for (; j + 32 <= n; j += 32) {
      if (bad_mask(idx + j, kcv) != 0) break;
      for (int q = 0; q < 4; ++q) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, idx + j + 8 * q, 8);
        const __m256i iv = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(raw)));
        const __m256 pick_hi = _mm256_castsi256_ps(_mm256_slli_epi32(iv, 28));
        const __m256 v = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, iv),
                                          _mm256_permutevar8x32_ps(hi, iv), pick_hi);
        _mm256_storeu_ps(out + j + 8 * q, v);
      }
    }
  } else {
    for (; j + 32 <= n; j += 32) {
      if (checked && bad_mask(idx + j, kcv) != 0) break;
      for (int q = 0; q < 4; ++q) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, idx + j + 8 * q, 8);
        const __m256i iv = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(raw)));
        _mm256_storeu_ps(out + j + 8 * q, _mm256_i32gather_ps(cb, iv, 4));
      }
    }
  }
  return lookup_tail(idx, j, n, cb, kc, out);
}

VEMO_AVX2 std::uint64_t first_bad_index_avx2(const std::uint8_t* idx, std::uint64_t n,
                                             std::uint64_t kc) {
  if (kc >= 256) return n;
  if (kc == 0) return 0 < n ? 0 : n;
  const __m256i kcv = _mm256_set1_epi8(static_cast<char>(kc));
  std::uint64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const std::uint32_t m = bad_mask(idx + j, kcv);
    if (m != 0) return j + static_cast<std::uint64_t>(__builtin_ctz(m));
  }
  for (; j < n; ++j) {
    if (idx[j] >= kc) return j;
  }
  return n;
}

}  // namespace vemo::ops::detail
