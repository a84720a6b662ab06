// expf over arrays for the kernels' softmaxes and gates. The bits are always
// those of the C library's expf: processors with AVX2 and FMA evaluate it in
// vector lanes as that library does there; all others call expf itself.
#pragma once

#include <cstdint>
#include <span>

namespace vemo::ops {

// out[i] = expf(in[i]) bit for bit, NaN payloads included. out has
// in's length and is either in itself or does not overlap it. Calling thread
// only; nothing is allocated.
void exp_into(std::span<const float> in, std::span<float> out);

namespace detail {
// The vector forms of exp_into over n values (exp_avx2.cpp, exp_avx512.cpp).
void exp_into_avx2(const float* in, float* out, std::uint64_t n);
void exp_into_avx512(const float* in, float* out, std::uint64_t n);
}  // namespace detail

}  // namespace vemo::ops
