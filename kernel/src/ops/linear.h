// Processor linear layers: rows of activations times a weight matrix stored as
// [out_f][in_f]. Results are [rows][out_f], rows = x.size() / in_f.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// Spread over the worker pool; AVX2+FMA dot products when the processor has
// both, else the scalar dot product. Bits do not depend on the thread count.
// Errors: ShapeMismatch.
Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f);

// Same contract on the calling thread, always the scalar dot product.
Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w,
                                  std::uint64_t out_f, std::uint64_t in_f);

// One running sum from +0.0 over i in order, each product rounded, never fused.
float dot_scalar(std::span<const float> a, std::span<const float> b);

// Eight fused lanes over full blocks of eight (in order), lanes summed left to
// right, then an unfused tail. Needs AVX2 and FMA: callers check cpu::has_avx2_fma().
float dot_avx2(std::span<const float> a, std::span<const float> b);

namespace detail {
// Blocked AVX2 kernel behind linear_cpu: out[r*out_f + o] for r in [r0, r1),
// o in [o0, o1); every element equals dot_avx2(w row o, x row r) bit for bit.
void linear_block_avx2(const float* x, const float* w, float* out, std::uint64_t in_f,
                       std::uint64_t out_f, std::uint64_t r0, std::uint64_t r1, std::uint64_t o0,
                       std::uint64_t o1);
}  // namespace detail

}  // namespace vemo::ops
