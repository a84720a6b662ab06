// The AVX-512 lanes of multi-row attention: sixteen query rows per register,
// every product and sum rounded apart as in the scalar path (never fused).
// Only AVX-512F instructions are used.
#include <immintrin.h>

#include "ops/attention.h"

#define VEMO_AVX512 __attribute__((target("avx512f,avx2,fma")))
#define VEMO_LANES VEMO_AVX512
#include "ops/attention_lanes.h"
#include "ops/exp_lanes.h"

namespace vemo::ops::detail {
namespace {

struct Avx512Lanes {
  static constexpr std::uint64_t kWidth = kLanesAvx512;
  static constexpr int kAccumulators = 24;
  using V = __m512;
  using M = __mmask16;
  static VEMO_AVX512 V zero() { return _mm512_setzero_ps(); }
  static VEMO_AVX512 V set1(float x) { return _mm512_set1_ps(x); }
  static VEMO_AVX512 V load(const float* p) { return _mm512_loadu_ps(p); }
  static VEMO_AVX512 void store(float* p, V x) { _mm512_storeu_ps(p, x); }
  static VEMO_AVX512 V broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static VEMO_AVX512 V add(V a, V b) { return _mm512_add_ps(a, b); }
  static VEMO_AVX512 V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static VEMO_AVX512 V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static VEMO_AVX512 V exp(V x) { return exp_lanes::exp_avx512(x); }
  static VEMO_AVX512 M mask(std::uint32_t bits) { return static_cast<M>(bits); }
  static VEMO_AVX512 V add_where(V acc, V x, M m) { return _mm512_mask_add_ps(acc, m, acc, x); }
  static VEMO_AVX512 V keep(V x, M m) { return _mm512_maskz_mov_ps(m, x); }
  // x > cur ? x : cur, as the scalar maximum: NaN x never replaces cur. The
  // all-ones masked form is the plain one; the unmasked intrinsic trips a false
  // uninitialised-value warning in g++ 12.
  static VEMO_AVX512 V max(V cur, V x) { return _mm512_mask_max_ps(cur, 0xFFFF, x, cur); }
  static VEMO_AVX512 V max_where(V cur, V x, M m) { return _mm512_mask_max_ps(cur, m, x, cur); }
  static VEMO_AVX512 V reciprocal_or_zero(V sum) {
    const M pos = _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_GT_OQ);
    return _mm512_maskz_div_ps(pos, _mm512_set1_ps(1.0f), sum);
  }
};

}  // namespace

void lane_run_avx512(const LaneRun& b) {
  lanes::lane_run<Avx512Lanes>(b);
}

}  // namespace vemo::ops::detail
