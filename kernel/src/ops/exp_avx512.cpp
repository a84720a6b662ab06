// exp_into in sixteen lanes at a time.
#include <immintrin.h>

#include <algorithm>

#include "ops/exp.h"
#include "ops/exp_lanes.h"

namespace vemo::ops::detail {

__attribute__((target("avx512f,avx2,fma"))) void exp_into_avx512(const float* in, float* out,
                                                                  std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, exp_lanes::exp_avx512(_mm512_loadu_ps(in + i)));
  if (i == n) return;
  // The tail through a buffer, its unused lanes at 0 (the plain path).
  alignas(64) float buf[16] = {};
  std::copy(in + i, in + n, buf);
  _mm512_store_ps(buf, exp_lanes::exp_avx512(_mm512_load_ps(buf)));
  std::copy(buf, buf + (n - i), out + i);
}

}  // namespace vemo::ops::detail
