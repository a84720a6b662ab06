// exp_into in eight lanes at a time.
#include <immintrin.h>

#include <algorithm>

#include "ops/exp.h"
#include "ops/exp_lanes.h"

namespace vemo::ops::detail {

__attribute__((target("avx2,fma"))) void exp_into_avx2(const float* in, float* out,
                                                        std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp_lanes::exp_avx2(_mm256_loadu_ps(in + i)));
  if (i == n) return;
  // The tail through a buffer, its unused lanes at 0 (the plain path).
  alignas(32) float buf[8] = {};
  std::copy(in + i, in + n, buf);
  _mm256_store_ps(buf, exp_lanes::exp_avx2(_mm256_load_ps(buf)));
  std::copy(buf, buf + (n - i), out + i);
}

}  // namespace vemo::ops::detail
