// Walsh-Hadamard rotation of stored weights: the normalised transform, the
// split of a row count into power-of-two tiles, the blocked transform with
// seeded per-row signs, and a linear layer whose weights are still rotated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// In-place normalised fast Walsh-Hadamard transform in natural (Sylvester)
// order: butterflies (a + b, a - b) in ascending stages, each rounded, then one
// multiplication of every element by 1/sqrt(n) computed in single precision.
// n = 1 is left exactly as it is. Calling thread only; no allocation.
// Errors: ShapeMismatch when n is not a power of two (x unchanged).
Status fwht(std::span<float> x);

// Descending powers of two that sum to k (96 -> 64, 32).
// Errors: ShapeMismatch for k = 0 and for k >= 2^63.
Result<std::vector<std::uint64_t>> pow2_tile_sizes(std::uint64_t k);

// x is [rows][cols]. The rows are cut into the tiles of pow2_tile_sizes(rows)
// and every column of every tile gets fwht over the tile's rows. With a seed,
// row i of the tile starting at row r0 is multiplied by a SplitMix64 sign
// (state seed ^ r0 * golden ratio) after the transform (signs_after) or before
// it. The signs are drawn once per tile on the calling thread; the columns run
// on the worker pool; bits do not depend on the thread count.
// Errors: ShapeMismatch (x unchanged).
Status hadamard_blocked_rows(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                             std::optional<std::uint64_t> seed, bool signs_after);

// ops::linear, then every output row of out_f values goes through
// hadamard_blocked_rows(row, out_f, 1, seed, signs_after = true): the layer for
// a weight matrix still stored in the rotated domain. Result [rows][out_f].
// Errors: those of ops::linear unchanged, then ShapeMismatch.
Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f,
                                      std::optional<std::uint64_t> seed);

namespace detail {

// AVX2 kernels (hadamard_avx2.cpp). Each element sees exactly the additions,
// subtractions and multiplications of the scalar code, in the same order.

// The unscaled butterfly stages of fwht over n values, n a power of two >= 2.
void fwht_stages_avx2(float* x, std::uint64_t n);

// Transforms `width` neighbouring columns of a tile of t rows: reads them from
// src (row stride `stride`), writes the result to dst (same stride). `panel`
// holds t * width floats of scratch; `signs` is null when no seed was given.
void tile_columns_avx2(const float* src, float* dst, std::uint64_t stride, std::uint64_t t,
                       std::uint64_t width, const float* signs, bool signs_after, float* panel);

}  // namespace detail

}  // namespace vemo::ops
