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
    return fail(ErrorKind::ShapeMismatch,
                cat("linear x len ", xlen, " not divisible by in_f ", in_f));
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

// Many rows: the processor's arithmetic is the limit. Work items are tiles of
// rows x one panel group of outputs, the groups of one row tile consecutive,
// so a tile's activation rows stay in a core's L2 cache while it takes group
// after group. Within an item the group's weight rows are packed, kPanel
// values at a time, into a panel that stays in L1 while every register tile of
// rows passes over it; the running lanes wait in `carry` for the next panel.
// Buffers live on the stack: nothing is allocated.
struct PanelJob {
  const float* x;
  const float* w;
  float* out;
  std::uint64_t in_f, out_f, rows;
  std::uint64_t groups;     // panel groups of outputs
  std::uint64_t tile_rows;  // rows of a work item (the last may have fewer)
};

// Warms L2 with the weights of the next panel while the current one is in use,
// a slice per register tile: each panel reads short runs of many rows, too
// short for the hardware prefetchers to follow.
class PanelPrefetch {
 public:
  PanelPrefetch(const float* w, std::uint64_t in_f, std::uint64_t rows, std::uint64_t cols,
                std::uint64_t calls)
      : row_(w), in_f_(in_f), row_lines_((cols + 15) / 16), rows_left_(rows) {
    const std::uint64_t lines = rows * row_lines_;
    per_call_ = calls == 0 ? lines : (lines + calls - 1) / calls;
  }
  void step() {
    for (std::uint64_t n = per_call_; n > 0 && rows_left_ > 0; --n) {
      __builtin_prefetch(row_ + line_ * 16, 0, 2);
      if (++line_ == row_lines_) {
        line_ = 0;
        --rows_left_;
        row_ += in_f_;
      }
    }
  }

 private:
  const float* row_;
  std::uint64_t in_f_, row_lines_, rows_left_, per_call_ = 0, line_ = 0;
};

template <class Path>
void panel_items(const PanelJob& job, std::uint64_t begin, std::uint64_t end) {
  constexpr std::uint64_t G = Path::kGroup;
  constexpr std::uint64_t NR = Path::kTileRows;
  constexpr std::uint64_t kPanel = Path::kPanel;
  alignas(64) float panel[Path::kPanel * Path::kGroup];
  alignas(64) float carry[Path::kCarryRows * Path::kGroup * 8];
  const std::uint64_t in_f = job.in_f;
  const std::uint64_t full = in_f & ~std::uint64_t{7};
  for (std::uint64_t t = begin; t < end; ++t) {
    const std::uint64_t r0 = (t / job.groups) * job.tile_rows;
    const std::uint64_t r1 = std::min(job.rows, r0 + job.tile_rows);
    const std::uint64_t o0 = (t % job.groups) * G;
    const std::uint64_t outs = std::min(job.out_f - o0, G);
    const std::uint64_t tiles = (r1 - r0 + NR - 1) / NR;
    // Always one panel, even an empty one, so the lane sums (+0.0 when in_f < 8) are written.
    for (std::uint64_t k0 = 0;; k0 += kPanel) {
      const std::uint64_t kc = std::min(kPanel, full - k0);
      const bool last = k0 + kc == full;
      // The first register tile packs a full group's panel as it goes.
      const float* wk = job.w + o0 * in_f + k0;
      const bool fused = outs == G;
      if (!fused) detail::pack_panel_avx2(wk, in_f, outs, G, kc / 8, panel);
      // The next panel: the same group further along, else the next group.
      const std::uint64_t next_o = last ? o0 + G : o0;
      const std::uint64_t next_k = last ? 0 : k0 + kPanel;
      const bool more = next_o < job.out_f;
      PanelPrefetch prefetch(more ? job.w + next_o * in_f + next_k : job.w, in_f,
                             more ? std::min(G, job.out_f - next_o) : 0,
                             std::min(kPanel, in_f - next_k), tiles);
      // Lanes wait in `carry` only between panels; a single panel never
      // touches it (and a tile of more rows than it holds may then pass).
      const bool carried = k0 != 0 || !last;
      for (std::uint64_t r = r0; r < r1; r += NR) {
        const detail::PanelTile tile{job.x + r * in_f + k0,
                                     in_f,
                                     fused && r == r0 ? wk : nullptr,
                                     panel,
                                     kc / 8,
                                     carried ? carry + (r - r0) * G * 8 : nullptr,
                                     k0 != 0,
                                     last ? job.out + r * job.out_f + o0 : nullptr,
                                     job.out_f,
                                     outs};
        Path::run(tile, static_cast<unsigned>(std::min(NR, r1 - r)));
        prefetch.step();
      }
      if (last) break;
    }
    // The unfused tail after the lane sums, as in dot_avx2.
    if (full == in_f) continue;
    for (std::uint64_t r = r0; r < r1; ++r) {
      const float* xr = job.x + r * in_f;
      for (std::uint64_t j = 0; j < outs; ++j) {
        const float* wr = job.w + (o0 + j) * in_f;
        float& dst = job.out[r * job.out_f + o0 + j];
        float s = dst;
        for (std::uint64_t i = full; i < in_f; ++i) s = s + wr[i] * xr[i];
        dst = s;
      }
    }
  }
}

template <class Path>
void panel_product(const float* x, const float* w, float* out, std::uint64_t in_f,
                   std::uint64_t out_f, std::uint64_t rows) {
  constexpr std::uint64_t NR = Path::kTileRows;
  static_assert(Path::kPanel % 8 == 0 && Path::kCarryRows % NR == 0 && Path::kMaxRows % NR == 0 &&
                Path::kCarryRows <= Path::kMaxRows);
  PanelJob job{x, w, out, in_f, out_f, rows, 0, 0};
  job.groups = (out_f + Path::kGroup - 1) / Path::kGroup;
  // As many rows as keep their activations in L2 (and their lanes in the carry
  // buffer when the rows take several panels), but never fewer than a few
  // register tiles: the panel packing is paid once per item.
  const bool chained = in_f > Path::kPanel;
  std::uint64_t cap = std::min(chained ? Path::kCarryRows : Path::kMaxRows,
                               Path::kActivationBytes / (in_f * sizeof(float)) / NR * NR);
  cap = std::max(cap, 4 * NR);
  const std::uint64_t row_tiles = (rows + cap - 1) / cap;
  // Equal tiles, whole register tiles where the rows allow.
  const std::uint64_t per_tile = (rows + row_tiles - 1) / row_tiles;
  job.tile_rows = (per_tile + NR - 1) / NR * NR;
  parallel::for_each_range(job.groups * row_tiles, 1, [&](std::uint64_t begin, std::uint64_t end) {
    panel_items<Path>(job, begin, end);
  });
}

struct Avx2Panels {
  static constexpr std::uint64_t kGroup = detail::kPanelGroupAvx2;
  static constexpr std::uint64_t kTileRows = detail::kTileRowsAvx2;
  static constexpr std::uint64_t kPanel = 1024;
  static constexpr std::uint64_t kCarryRows = 129;
  static constexpr std::uint64_t kMaxRows = 258;
  static constexpr std::uint64_t kActivationBytes = std::uint64_t{512} << 10;
  static constexpr std::uint64_t kMinRows = detail::kPanelMinRowsAvx2;
  static void run(const detail::PanelTile& t, unsigned rows) { detail::panel_tile_avx2(t, rows); }
};

struct Avx512Panels {
  static constexpr std::uint64_t kGroup = detail::kPanelGroupAvx512;
  static constexpr std::uint64_t kTileRows = detail::kTileRowsAvx512;
  static constexpr std::uint64_t kPanel = 512;
  static constexpr std::uint64_t kCarryRows = 132;
  static constexpr std::uint64_t kMaxRows = 264;
  static constexpr std::uint64_t kActivationBytes = std::uint64_t{768} << 10;
  static constexpr std::uint64_t kMinRows = detail::kPanelMinRowsAvx512;
  static void run(const detail::PanelTile& t, unsigned rows) { detail::panel_tile_avx512(t, rows); }
};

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

namespace {

// Writes every element of out [rows][out_f]; each is computed wholly inside one
// work item with the single-element order, so neither tiling nor the split of
// the work changes any bit.
void run_linear_cpu(const float* xp, const float* wp, float* op, std::uint64_t rows,
                    std::uint64_t out_f, std::uint64_t in_f) {
  if (rows == 0 || out_f == 0) return;
  const bool simd = cpu::has_avx2_fma();
  const bool wide = cpu::has_avx512f();
  if (simd && rows < 4) {
    // Memory-bound: items are runs of outputs (about 16 KiB of weights or more),
    // each walking its weight rows front to back once for all rows.
    const std::uint64_t grain = std::max<std::uint64_t>(1, 4096 / in_f);
    parallel::for_each_range(out_f, grain, [&](std::uint64_t begin, std::uint64_t end) {
      detail::linear_block_avx2(xp, wp, op, in_f, out_f, 0, rows, begin, end);
    });
    return;
  }
  if (wide && rows >= Avx512Panels::kMinRows) {
    panel_product<Avx512Panels>(xp, wp, op, in_f, out_f, rows);
    return;
  }
  if (simd && !wide && rows >= Avx2Panels::kMinRows) {
    panel_product<Avx2Panels>(xp, wp, op, in_f, out_f, rows);
    return;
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
}

}  // namespace

Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  std::vector<float> out(shape.out_len, 0.0f);
  run_linear_cpu(x.data(), w.data(), out.data(), shape.rows, out_f, in_f);
  return out;
}

Result<std::uint64_t> linear_out_len(std::span<const float> x, std::span<const float> w,
                                     std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  return shape.out_len;
}

Status linear_cpu_into(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                       std::uint64_t in_f, std::span<float> out) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  if (out.size() != shape.out_len) {
    return fail(ErrorKind::ShapeMismatch, cat("linear output buffer len ", out.size(),
                                              " != rows*out_f ", shape.out_len));
  }
  run_linear_cpu(x.data(), w.data(), out.data(), shape.rows, out_f, in_f);
  return {};
}

}  // namespace vemo::ops
