#include "ops/linear.h"

#include <algorithm>

#include "ops/cpu.h"
#include "ops/parallel.h"

namespace vemo::ops {
namespace {

struct LinearShape {
  std::uint64_t rows = 0;
  std::uint64_t out_len = 0;
};

Result<LinearShape> check_linear(std::span<const float> x, std::span<const float> w,
                                 std::uint64_t out_f, std::uint64_t in_f) {
  const std::uint64_t xlen = x.size();
  if (in_f == 0 ? xlen != 0 : xlen % in_f != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("linear x len ", xlen, " not divisible by in_f ", in_f));
  }
  std::uint64_t want = 0;
  if (!mul_ok(out_f, in_f, want)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("linear weight size overflows: out_f*in_f=", out_f, "*", in_f));
  }
  if (w.size() != want) {
    return fail(ErrorKind::ShapeMismatch, cat("linear weight length mismatch: got ", w.size(),
                                              " want out_f*in_f=", out_f, "*", in_f, "=", want));
  }
  // With no input features the row count is undefined.
  if (in_f == 0) return fail(ErrorKind::ShapeMismatch, "linear in_f must be positive");
  LinearShape s;
  s.rows = xlen / in_f;
  if (!mul_ok(s.rows, out_f, s.out_len)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("linear output size overflows: rows*out_f=", s.rows, "*", out_f));
  }
  return s;
}

// Scalar dot products of several weight rows against one activation row, as
// independent running sums so the processor overlaps them; each sum keeps the
// exact order of dot_scalar.
void scalar_block(const float* x, const float* w, float* out, std::uint64_t in_f,
                  std::uint64_t out_f, std::uint64_t r0, std::uint64_t r1, std::uint64_t o0,
                  std::uint64_t o1) {
  for (std::uint64_t r = r0; r < r1; ++r) {
    const float* xr = x + r * in_f;
    std::uint64_t o = o0;
    for (; o + 4 <= o1; o += 4) {
      const float* w0 = w + o * in_f;
      const float* w1 = w0 + in_f;
      const float* w2 = w1 + in_f;
      const float* w3 = w2 + in_f;
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (std::uint64_t i = 0; i < in_f; ++i) {
        const float xi = xr[i];
        s0 = s0 + w0[i] * xi;
        s1 = s1 + w1[i] * xi;
        s2 = s2 + w2[i] * xi;
        s3 = s3 + w3[i] * xi;
      }
      float* dst = out + r * out_f + o;
      dst[0] = s0;
      dst[1] = s1;
      dst[2] = s2;
      dst[3] = s3;
    }
    for (; o < o1; ++o) {
      out[r * out_f + o] = dot_scalar({w + o * in_f, in_f}, {xr, in_f});
    }
  }
}

}  // namespace

float dot_scalar(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  // one running sum, never fused: must match the reference order bit for bit
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w,
                                  std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  std::vector<float> out(shape.out_len, 0.0f);
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    for (std::uint64_t o = 0; o < out_f; ++o) {
      out[r * out_f + o] = dot_scalar(x.subspan(r * in_f, in_f), w.subspan(o * in_f, in_f));
    }
  }
  return out;
}

Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  std::vector<float> out(shape.out_len, 0.0f);
  if (shape.rows == 0 || out_f == 0) return out;

  const bool simd = cpu::has_avx2_fma();
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  const std::uint64_t rows = shape.rows;

  // Each element is computed wholly inside one work item with the single-element
  // order, so neither tiling nor the split of the work changes any bit.
  if (simd && rows < 4) {
    // Memory-bound: items are runs of outputs (about 16 KiB of weights or more),
    // each walking its weight rows front to back once for all rows.
    const std::uint64_t grain = std::max<std::uint64_t>(1, 4096 / in_f);
    parallel::for_each_range(out_f, grain, [&](std::uint64_t begin, std::uint64_t end) {
      detail::linear_block_avx2(xp, wp, op, in_f, out_f, 0, rows, begin, end);
    });
    return out;
  }

  // Tiles of rows x outputs: a tile's weight rows stay cache-resident while all
  // its rows pass over them. Output tiles are whole multiples of the register
  // blocks (three outputs on the AVX2 path, four on the scalar one).
  const std::uint64_t out_tile = simd ? 24 : 16;
  constexpr std::uint64_t kRowTile = 64;
  const std::uint64_t out_tiles = (out_f + out_tile - 1) / out_tile;
  const std::uint64_t row_tiles = (rows + kRowTile - 1) / kRowTile;
  parallel::for_each_range(out_tiles * row_tiles, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t t = begin; t < end; ++t) {
      const std::uint64_t ot = t % out_tiles;
      const std::uint64_t rt = t / out_tiles;
      const std::uint64_t o0 = ot * out_tile, o1 = std::min(out_f, o0 + out_tile);
      const std::uint64_t r0 = rt * kRowTile, r1 = std::min(rows, r0 + kRowTile);
      if (simd) {
        detail::linear_block_avx2(xp, wp, op, in_f, out_f, r0, r1, o0, o1);
      } else {
        scalar_block(xp, wp, op, in_f, out_f, r0, r1, o0, o1);
      }
    }
  });
  return out;
}

}  // namespace vemo::ops
