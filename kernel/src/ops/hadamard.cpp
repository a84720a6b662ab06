#include "ops/hadamard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "ops/cpu.h"
#include "ops/huge_pages.h"
#include "ops/linear.h"
#include "ops/parallel.h"

namespace vemo::ops {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Columns handed to one work item at a time: a panel of t rows of this many
// columns is transformed in cache, whole lanes of columns per butterfly. Wide
// enough that each visit of a strided row of x reads several cache lines,
// narrow enough that the panel stays within about 512 KiB.
std::uint64_t panel_width(std::uint64_t t) {
  constexpr std::uint64_t kPanelFloats = std::uint64_t{128} << 10;
  return std::clamp<std::uint64_t>(std::bit_floor(std::max<std::uint64_t>(kPanelFloats / t, 1)), 16,
                                   128);
}

bool is_pow2(std::uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// 1/sqrt(n) in single precision: n as a float, its square root, the reciprocal.
float fwht_scale(std::uint64_t n) {
  return 1.0f / std::sqrt(static_cast<float>(n));
}

void fwht_stages_scalar(float* x, std::uint64_t n) {
  for (std::uint64_t h = 1; h < n; h *= 2) {
    for (std::uint64_t s = 0; s < n; s += 2 * h) {
      for (std::uint64_t i = s; i < s + h; ++i) {
        const float a = x[i];
        const float b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
    }
  }
}

void fwht_stages(float* x, std::uint64_t n) {
  if (cpu::has_avx2_fma()) {
    detail::fwht_stages_avx2(x, n);
  } else {
    fwht_stages_scalar(x, n);
  }
}

// The butterfly stages over the rows of a [t][width] panel, every column its
// own transform. Two stages at a time where possible (one pass over four rows
// instead of two passes over two): every element still sees the same
// additions and subtractions in the same order.
void panel_stages_scalar(float* p, std::uint64_t t, std::uint64_t width) {
  std::uint64_t h = 1;
  while (h < t) {
    if (4 * h <= t) {
      for (std::uint64_t s = 0; s < t; s += 4 * h) {
        for (std::uint64_t i = s; i < s + h; ++i) {
          float* ra = p + i * width;
          float* rb = ra + h * width;
          float* rc = rb + h * width;
          float* rd = rc + h * width;
          for (std::uint64_t k = 0; k < width; ++k) {
            const float ab_sum = ra[k] + rb[k];
            const float ab_diff = ra[k] - rb[k];
            const float cd_sum = rc[k] + rd[k];
            const float cd_diff = rc[k] - rd[k];
            ra[k] = ab_sum + cd_sum;
            rb[k] = ab_diff + cd_diff;
            rc[k] = ab_sum - cd_sum;
            rd[k] = ab_diff - cd_diff;
          }
        }
      }
      h *= 4;
    } else {
      for (std::uint64_t s = 0; s < t; s += 2 * h) {
        for (std::uint64_t i = s; i < s + h; ++i) {
          float* ra = p + i * width;
          float* rb = ra + h * width;
          for (std::uint64_t k = 0; k < width; ++k) {
            const float a = ra[k];
            const float b = rb[k];
            ra[k] = a + b;
            rb[k] = a - b;
          }
        }
      }
      h *= 2;
    }
  }
}

void tile_columns_scalar(const float* src, float* dst, std::uint64_t stride, std::uint64_t t,
                         std::uint64_t width, const float* signs, bool signs_after, float* panel) {
  const bool before = signs != nullptr && !signs_after;
  const bool after = signs != nullptr && signs_after;
  for (std::uint64_t i = 0; i < t; ++i) {
    const float* s = src + i * stride;
    float* p = panel + i * width;
    if (before) {
      for (std::uint64_t k = 0; k < width; ++k) p[k] = signs[i] * s[k];
    } else {
      std::memcpy(p, s, width * sizeof(float));
    }
  }
  if (t >= 2) panel_stages_scalar(panel, t, width);
  const float c = fwht_scale(t);
  for (std::uint64_t i = 0; i < t; ++i) {
    const float* p = panel + i * width;
    float* d = dst + i * stride;
    for (std::uint64_t k = 0; k < width; ++k) {
      float v = p[k];
      if (t >= 2) v = v * c;
      if (after) v = signs[i] * v;
      d[k] = v;
    }
  }
}

// Row i of the tile takes the (i+1)-th SplitMix64 output from state
// seed ^ (r0 * golden): +1 for an even output, -1 for an odd one.
void draw_signs(std::uint64_t seed, std::uint64_t r0, std::uint64_t t, float* out) {
  std::uint64_t s = seed ^ (r0 * kGolden);
  for (std::uint64_t i = 0; i < t; ++i) {
    s += kGolden;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    out[i] = (z & 1u) ? -1.0f : 1.0f;
  }
}

}  // namespace

Status fwht(std::span<float> x) {
  const std::uint64_t n = x.size();
  if (!is_pow2(n)) return fail(ErrorKind::ShapeMismatch, "fwht length must be power of two");
  if (n == 1) return {};
  fwht_stages(x.data(), n);
  const float c = fwht_scale(n);
  for (float& v : x) v = v * c;
  return {};
}

Result<std::vector<std::uint64_t>> pow2_tile_sizes(std::uint64_t k) {
  if (k == 0) return fail(ErrorKind::ShapeMismatch, "pow2_tile_sizes expects k>=1");
  if (k >= (std::uint64_t{1} << 63)) {
    return fail(ErrorKind::ShapeMismatch, cat("pow2_tile_sizes expects k<2^63, got ", k));
  }
  // The largest power of two not above the rest, repeatedly: the set bits of k
  // from the highest down.
  std::vector<std::uint64_t> tiles;
  for (std::uint64_t rest = k; rest != 0;) {
    const std::uint64_t p = std::bit_floor(rest);
    tiles.push_back(p);
    rest -= p;
  }
  return tiles;
}

Status hadamard_blocked_rows(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                             std::optional<std::uint64_t> seed, bool signs_after) {
  if (rows == 0 || cols == 0) {
    return fail(ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch");
  }
  std::uint64_t len = 0;
  if (!mul_ok(rows, cols, len)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("hadamard_blocked_rows size overflows: rows*cols=", rows, "*", cols));
  }
  if (x.size() != len) {
    return fail(ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch");
  }
  VEMO_TRY(tiles, pow2_tile_sizes(rows));

  const bool simd = cpu::has_avx2_fma();
  std::vector<float> signs;
  std::uint64_t r0 = 0;
  for (const std::uint64_t t : tiles) {
    if (seed) {
      signs.resize(t);
      draw_signs(*seed, r0, t, signs.data());
    }
    const float* sg = seed ? signs.data() : nullptr;
    const std::uint64_t width_max = std::min(cols, panel_width(t));
    const std::uint64_t panels = (cols + width_max - 1) / width_max;
    float* rows_at = x.data() + r0 * cols;
    // The items read the tile's rows of x, which nobody writes while they run,
    // and each writes only its own columns of the tile's result block; the
    // calling thread alone writes into x, once every column is done.
    auto result = std::make_unique_for_overwrite<float[]>(t * cols);
    float* res = result.get();
    detail::advise_huge_pages(res, t * cols * sizeof(float));
    parallel::for_each_range(panels, 1, [&](std::uint64_t b, std::uint64_t e) {
      auto panel = std::make_unique_for_overwrite<float[]>(t * width_max);
      for (std::uint64_t pi = b; pi < e; ++pi) {
        const std::uint64_t c0 = pi * width_max;
        const std::uint64_t width = std::min(cols - c0, width_max);
        if (simd) {
          detail::tile_columns_avx2(rows_at + c0, res + c0, cols, t, width, sg, signs_after,
                                    panel.get());
        } else {
          tile_columns_scalar(rows_at + c0, res + c0, cols, t, width, sg, signs_after, panel.get());
        }
      }
    });
    std::memcpy(rows_at, res, t * cols * sizeof(float));
    r0 += t;
  }
  return {};
}

Result<std::vector<float>> hdm_linear(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f,
                                      std::optional<std::uint64_t> seed) {
  VEMO_TRY(y, linear(x, w, out_f, in_f));
  if (out_f == 0 || y.size() % out_f != 0) {
    return fail(ErrorKind::ShapeMismatch, "hdm_linear output not divisible by out_f");
  }
  // Each output row is its own block, so the tiles and signs restart at its
  // first value and every row is rotated the same way.
  std::span<float> all(y);
  for (std::uint64_t r0 = 0; r0 < y.size(); r0 += out_f) {
    VEMO_TRY_STATUS(hadamard_blocked_rows(all.subspan(r0, out_f), out_f, 1, seed, true));
  }
  return y;
}

}  // namespace vemo::ops
