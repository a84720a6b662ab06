/*
 * Picks the widest vector form the processor allows, else calls expf per value; also defines the
 * per-lane fallback that the vector forms use.
 */
#include "ops/exp.h"

#include <math.h>

#include "error/error.h"
#include "ops/cpu.h"
#include "ops/exp_lanes.h"

namespace vemo::ops {

void detail::expf_lanes(const float* x, float* out, std::uint32_t lanes) {
  // Visits set bits lowest first: lanes 0b1010 handles lane 1, then lane 3.
  for (; lanes != 0; lanes &= lanes - 1) {
    const int l = __builtin_ctz(lanes);
    out[l] = expf(x[l]);
  }
}

void exp_into(std::span<const float> in, std::span<float> out) {
  VEMO_CHECK(out.size() == in.size());
  const std::uint64_t n = in.size();
  if (cpu::has_avx512f()) {
    detail::exp_into_avx512(in.data(), out.data(), n);
  } else if (cpu::has_avx2_fma()) {
    detail::exp_into_avx2(in.data(), out.data(), n);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = expf(in[i]);
  }
}

}  // namespace vemo::ops
