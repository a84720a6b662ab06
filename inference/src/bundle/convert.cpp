// Widening of stored half- and single-precision values. The F16C conversion is
// exact, so both paths give the same bits for every input, NaNs included.
#include <immintrin.h>

#include <cstring>

#include "bundle/alloc.h"
#include "bundle/bundle.h"
#include "ops/cpu.h"

#define VEMO_F16C __attribute__((target("avx2,fma,f16c")))

namespace vemo::bundle {
namespace detail {

float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise into the wider exponent range.
      std::uint32_t e = 113;  // 127 - 15 + 1
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --e;
      }
      bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    // Infinity, or a NaN keeping its payload with the quiet bit set, as the
    // hardware conversion does.
    bits = sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u);
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void widen_f16_scalar(const std::uint8_t* bytes, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    out[i] = f16_to_f32(h);
  }
}

namespace {

VEMO_F16C void widen_f16_f16c(const std::uint8_t* bytes, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i + 16));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(a));
    _mm256_storeu_ps(out + i + 8, _mm256_cvtph_ps(b));
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(a));
  }
  widen_f16_scalar(bytes + 2 * i, out + i, n - i);
}

}  // namespace

bool f16c_available() {
  static const bool f16c = __builtin_cpu_supports("f16c");
  return f16c && cpu::has_avx2_fma();
}

void widen_f16(const std::uint8_t* bytes, float* out, std::size_t n) {
  if (f16c_available()) {
    widen_f16_f16c(bytes, out, n);
  } else {
    widen_f16_scalar(bytes, out, n);
  }
}

}  // namespace detail

Result<std::vector<float>> f16_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return fail(ErrorKind::Format, "f16 byte length odd");
  VEMO_TRY(out, detail::alloc_vector<float>(bytes.size() / 2, "f16 values"));
  detail::widen_f16(bytes.data(), out.data(), out.size());
  return out;
}

Result<std::vector<float>> f32_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return fail(ErrorKind::Format, "f32 byte length not aligned");
  VEMO_TRY(out, detail::alloc_vector<float>(bytes.size() / 4, "f32 values"));
  // The host is little-endian x86-64: the stored bytes are the float's bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace vemo::bundle
