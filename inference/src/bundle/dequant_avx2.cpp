// Channel-codebook lookup with AVX2 gathers: eight columns of one row at a
// time, each from its own codebook. A lookup copies values, so the result is
// the scalar path's bit for bit.
#include <immintrin.h>

#include "bundle/bundle.h"

#define VEMO_AVX2 __attribute__((target("avx2,fma")))

namespace vemo::bundle::detail {

VEMO_AVX2 void channel_row_avx2(const float* block, const std::uint8_t* idx, float* out,
                                std::uint64_t cols, std::uint64_t l) {
  const __m256i lane_base = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                               _mm256_set1_epi32(static_cast<int>(l)));
  const __m256i step = _mm256_set1_epi32(static_cast<int>(8 * l));
  __m256i col_offset = lane_base;
  std::uint64_t c = 0;
  for (; c + 8 <= cols; c += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx + c));
    const __m256i vindex = _mm256_add_epi32(col_offset, _mm256_cvtepu8_epi32(bytes));
    _mm256_storeu_ps(out + c, _mm256_i32gather_ps(block, vindex, 4));
    col_offset = _mm256_add_epi32(col_offset, step);
  }
  for (; c < cols; ++c) out[c] = block[c * l + idx[c]];
}

}  // namespace vemo::bundle::detail
