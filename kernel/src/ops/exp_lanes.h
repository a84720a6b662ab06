// expf in vector registers, with the bits of the C library's expf on the
// processors where these run: with AVX2 and FMA the C library takes an expf
// compiled for FMA, which these lanes repeat operation for operation (in
// doubles, fused exactly where that build fuses). Inputs outside the range of
// its plain path (overflow, underflow, infinities, NaN) are handed to expf
// itself, lane by lane. Included by the AVX2 and AVX-512 translation units only.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vemo::ops::detail {

// out[l] = expf(x[l]) for every lane l whose bit is set in `lanes`.
void expf_lanes(const float* x, float* out, std::uint32_t lanes);

namespace exp_lanes {

// 2^(i/32) for i in [0, 32), rounded to nearest, as IEEE double bit patterns.
inline constexpr std::uint64_t kPow2[32] = {
    0x3ff0000000000000, 0x3ff059b0d3158574, 0x3ff0b5586cf9890f, 0x3ff11301d0125b51,
    0x3ff172b83c7d517b, 0x3ff1d4873168b9aa, 0x3ff2387a6e756238, 0x3ff29e9df51fdee1,
    0x3ff306fe0a31b715, 0x3ff371a7373aa9cb, 0x3ff3dea64c123422, 0x3ff44e086061892d,
    0x3ff4bfdad5362a27, 0x3ff5342b569d4f82, 0x3ff5ab07dd485429, 0x3ff6247eb03a5585,
    0x3ff6a09e667f3bcd, 0x3ff71f75e8ec5f74, 0x3ff7a11473eb0187, 0x3ff82589994cce13,
    0x3ff8ace5422aa0db, 0x3ff93737b0cdc5e5, 0x3ff9c49182a3f090, 0x3ffa5503b23e255d,
    0x3ffae89f995ad3ad, 0x3ffb7f76f2fb5e47, 0x3ffc199bdd85529c, 0x3ffcb720dcef9069,
    0x3ffd5818dcfba487, 0x3ffdfc97337b9b5f, 0x3ffea4afa2a490da, 0x3fff50765b6e4540,
};

// Entry i less i << 47: adding k << 47 for k = 32 * e + i then gives the bits
// of 2^(e + i/32) in one integer addition, with no separate exponent step.
struct Table {
  alignas(64) std::uint64_t bits[32];
};
inline constexpr Table kTable = [] {
  Table t{};
  for (std::uint64_t i = 0; i < 32; ++i) t.bits[i] = kPow2[i] - (i << 47);
  return t;
}();

inline constexpr double kInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
// Added to a double of magnitude below 2^51, rounds it to an integer (ties to
// even) held in the low bits of the sum.
inline constexpr double kShift = 0x1.8p+52;
// exp(r ln2 / 32) ~ 1 + kC2 r + kC1 r^2 + kC0 r^3 for |r| <= 1/2: these exact
// coefficients, not better ones, are what the library's bits come from.
inline constexpr double kC0 = 0x1.c6af84b912394p-20;
inline constexpr double kC1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double kC2 = 0x1.62e42ff0c52d6p-6;
// The plain path covers [kLow, kHigh]; above, expf overflows; below, it
// underflows to the smallest subnormal or zero, with errno set.
inline constexpr float kHigh = 0x1.62e42ep6f;
inline constexpr float kLow = -0x1.9d1d9ep6f;

// The plain path on four doubles. Fused exactly where the library's FMA build
// is: the rounding of x / (ln2/32) to k, the remainder r (from the unrounded
// product) and the three polynomial steps; r * r and the final product are
// rounded apart.
__attribute__((target("avx2,fma"))) inline __m256d exp_avx2_pd(__m256d xd) {
  const __m256d inv = _mm256_set1_pd(kInvLn2N), shift = _mm256_set1_pd(kShift);
  const __m256d kd_shifted = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd_shifted);
  const __m256d kd = _mm256_sub_pd(kd_shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  const __m256i i = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_add_epi64(
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable.bits), i, 8),
      _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r, _mm256_set1_pd(kC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kC2), r, _mm256_set1_pd(1.0));
  return _mm256_mul_pd(_mm256_fmadd_pd(z, r2, y), _mm256_castsi256_pd(t));
}

// expf of eight lanes.
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
  const __m128 lo = _mm256_cvtpd_ps(exp_avx2_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x))));
  const __m128 hi = _mm256_cvtpd_ps(exp_avx2_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
  __m256 e = _mm256_set_m128(hi, lo);
  const __m256 plain = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kLow), _CMP_GE_OQ),
                                     _mm256_cmp_ps(x, _mm256_set1_ps(kHigh), _CMP_LE_OQ));
  const auto other = static_cast<std::uint32_t>(~_mm256_movemask_ps(plain) & 0xFF);
  if (other != 0) [[unlikely]] {
    alignas(32) float xs[8], es[8];
    _mm256_store_ps(xs, x);
    _mm256_store_ps(es, e);
    expf_lanes(xs, es, other);
    e = _mm256_load_ps(es);
  }
  return e;
}

// The AVX-512 forms below use all-ones masked intrinsics where the plain
// ones are the same instruction: the plain ones trip a false
// uninitialised-value warning in g++ 12.

// The plain path on eight doubles; the table lookup as two two-register
// permutes (entries 0-15 and 16-31), chosen by bit 4 of the index.
__attribute__((target("avx512f,avx2,fma"))) inline __m512d exp_avx512_pd(__m512d xd) {
  const __m512d inv = _mm512_set1_pd(kInvLn2N), shift = _mm512_set1_pd(kShift);
  const __m512d kd_shifted = _mm512_fmadd_pd(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd_shifted);
  const __m512d kd = _mm512_sub_pd(kd_shifted, shift);
  const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
  const __m512i* tab = reinterpret_cast<const __m512i*>(kTable.bits);
  const __m512i low = _mm512_permutex2var_epi64(_mm512_load_si512(tab), ki,
                                                _mm512_load_si512(tab + 1));
  const __m512i high = _mm512_permutex2var_epi64(_mm512_load_si512(tab + 2), ki,
                                                 _mm512_load_si512(tab + 3));
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, low, high),
                                     _mm512_maskz_slli_epi64(0xFF, ki, 47));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kC0), r, _mm512_set1_pd(kC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(kC2), r, _mm512_set1_pd(1.0));
  return _mm512_mul_pd(_mm512_fmadd_pd(z, r2, y), _mm512_castsi512_pd(t));
}

// expf of eight lanes (as floats) in double precision.
__attribute__((target("avx512f,avx2,fma"))) inline __m256 exp_avx512_half(__m256 x) {
  return _mm512_maskz_cvtpd_ps(0xFF, exp_avx512_pd(_mm512_maskz_cvtps_pd(0xFF, x)));
}

// expf of sixteen lanes.
__attribute__((target("avx512f,avx2,fma"))) inline __m512 exp_avx512(__m512 x) {
  const __m512d xs = _mm512_castps_pd(x);
  const __m256 lo = exp_avx512_half(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xs, 0)));
  const __m256 hi = exp_avx512_half(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, xs, 1)));
  const __m512d lo_wide = _mm512_castpd256_pd512(_mm256_castps_pd(lo));
  __m512 e = _mm512_castpd_ps(
      _mm512_mask_insertf64x4(lo_wide, 0xFF, lo_wide, _mm256_castps_pd(hi), 1));
  const __mmask16 plain = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kLow), _CMP_GE_OQ) &
                          _mm512_cmp_ps_mask(x, _mm512_set1_ps(kHigh), _CMP_LE_OQ);
  const auto other = static_cast<std::uint32_t>(static_cast<__mmask16>(~plain));
  if (other != 0) [[unlikely]] {
    alignas(64) float in[16], es[16];
    _mm512_store_ps(in, x);
    _mm512_store_ps(es, e);
    expf_lanes(in, es, other);
    e = _mm512_load_ps(es);
  }
  return e;
}

}  // namespace exp_lanes
}  // namespace vemo::ops::detail
