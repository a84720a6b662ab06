// Codebook dequantisation: one-byte indices turned into floats through
// codebooks shared by groups of consecutive rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// indices: n_groups groups of group_rows * cols bytes, one per value; codebooks:
// n_groups runs of kc floats, group g using entries [g*kc, (g+1)*kc). Value j of
// group g is codebooks[g*kc + indices[j]]. The result keeps the first
// min(rows * cols, indices.size()) values. Calling thread only.
// Errors: ShapeMismatch for the index count, Quant for the codebook length and
// for the first index (in order) that is not below kc; nothing is returned then.
Result<std::vector<float>> dequant_lookup_group(std::span<const std::uint8_t> indices,
                                                std::span<const float> codebooks,
                                                std::uint64_t n_groups, std::uint64_t group_rows,
                                                std::uint64_t cols, std::uint64_t kc,
                                                std::uint64_t rows);

namespace detail {

// AVX2 kernels (codebook_avx2.cpp). Both return the offset of the first index
// that is not below kc, or n when there is none.
// Looks up n indices through codebook cb of kc entries, writing out[0..n) up to
// the first bad index.
std::uint64_t lookup_avx2(const std::uint8_t* idx, std::uint64_t n, const float* cb,
                          std::uint64_t kc, float* out);
// Only tests the indices.
std::uint64_t first_bad_index_avx2(const std::uint8_t* idx, std::uint64_t n, std::uint64_t kc);

}  // namespace detail

}  // namespace vemo::ops
