#include "ops/linear.h"

#include <algorithm>

#include "ops/cpu.h"
#include "ops/norm.h"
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
// One product of a job: its weights, output and panel groups. Several parts
// share the activation rows, so a row tile stays in L2 across all of them.
struct PanelPart {
  const float* w;
  float* out;
  std::uint64_t out_f;
  std::uint64_t first_group;  // index of the part's first group among all the job's groups
};

struct PanelJob {
  const float* x;
  std::span<const PanelPart> parts;
  std::uint64_t in_f, rows;
  std::uint64_t groups;     // panel groups of outputs, all parts together
  std::uint64_t tile_rows;  // rows of a work item (the last may have fewer)

  const PanelPart& part_of(std::uint64_t group) const {
    std::size_t p = parts.size() - 1;
    while (parts[p].first_group > group) --p;
    return parts[p];
  }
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
    const std::uint64_t group = t % job.groups;
    const PanelPart& part = job.part_of(group);
    const std::uint64_t o0 = (group - part.first_group) * G;
    const std::uint64_t outs = std::min(part.out_f - o0, G);
    const std::uint64_t tiles = (r1 - r0 + NR - 1) / NR;
    // Always one panel, even an empty one, so the lane sums (+0.0 when in_f < 8) are written.
    for (std::uint64_t k0 = 0;; k0 += kPanel) {
      const std::uint64_t kc = std::min(kPanel, full - k0);
      const bool last = k0 + kc == full;
      // The first register tile packs a full group's panel as it goes.
      const float* wk = part.w + o0 * in_f + k0;
      const bool fused = outs == G;
      if (!fused) detail::pack_panel_avx2(wk, in_f, outs, G, kc / 8, panel);
      // The next panel: the same group further along, else the next group,
      // which may belong to the next part.
      const float* next_w = nullptr;
      std::uint64_t next_rows = 0;
      std::uint64_t next_k = 0;
      if (!last) {
        next_w = part.w + o0 * in_f + k0 + kPanel;
        next_rows = outs;
        next_k = k0 + kPanel;
      } else if (group + 1 < job.groups) {
        const PanelPart& np = job.part_of(group + 1);
        const std::uint64_t no = (group + 1 - np.first_group) * G;
        next_w = np.w + no * in_f;
        next_rows = std::min(G, np.out_f - no);
      }
      PanelPrefetch prefetch(next_w != nullptr ? next_w : part.w, in_f, next_rows,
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
                                     last ? part.out + r * part.out_f + o0 : nullptr,
                                     part.out_f,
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
        const float* wr = part.w + (o0 + j) * in_f;
        float& dst = part.out[r * part.out_f + o0 + j];
        float s = dst;
        for (std::uint64_t i = full; i < in_f; ++i) s = s + wr[i] * xr[i];
        dst = s;
      }
    }
  }
}

// The products of `products` (each with at least one output) over the same
// activation rows, as one set of work items.
template <class Path>
void panel_product(const float* x, std::span<const LinearProduct> products, std::uint64_t in_f,
                   std::uint64_t rows) {
  constexpr std::uint64_t NR = Path::kTileRows;
  static_assert(Path::kPanel % 8 == 0 && Path::kCarryRows % NR == 0 && Path::kMaxRows % NR == 0 &&
                Path::kCarryRows <= Path::kMaxRows);
  PanelPart parts[kMaxLinearProducts];
  std::uint64_t groups = 0;
  for (std::size_t p = 0; p < products.size(); ++p) {
    parts[p] = PanelPart{products[p].w.data(), products[p].out.data(), products[p].out_f, groups};
    groups += (products[p].out_f + Path::kGroup - 1) / Path::kGroup;
  }
  PanelJob job{x, std::span<const PanelPart>(parts, products.size()), in_f, rows, groups, 0};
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

// The tile path of one product: scalar, or AVX2 rows too few for the panels.
// Tiles of rows x outputs: a tile's weight rows stay cache-resident while all
// its rows pass over them. Output tiles are whole multiples of the register
// blocks (three outputs on the AVX2 path, four on the scalar one).
void tiled_product(const float* xp, const float* wp, float* op, std::uint64_t rows,
                   std::uint64_t out_f, std::uint64_t in_f, bool simd) {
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

// Writes every element of every product's output [rows][out_f]; each element is
// computed wholly inside one work item with the single-element order, so
// neither tiling, nor the split of the work, nor the other products of the
// call change any bit. Products without outputs must be left out.
void run_products(const float* xp, std::span<const LinearProduct> products, std::uint64_t rows,
                  std::uint64_t in_f) {
  if (rows == 0 || products.empty()) return;
  const bool simd = cpu::has_avx2_fma();
  const bool wide = cpu::has_avx512f();
  if (simd && rows < 4) {
    // Memory-bound: items are runs of outputs (about 16 KiB of weights or more),
    // each walking its weight rows front to back once for all rows. The
    // products' outputs count on from one product to the next, so one pass
    // of the pool serves them all.
    std::uint64_t total = 0;
    for (const LinearProduct& p : products) total += p.out_f;
    const std::uint64_t grain = std::max<std::uint64_t>(1, 4096 / in_f);
    parallel::for_each_range(total, grain, [&](std::uint64_t begin, std::uint64_t end) {
      std::uint64_t first = 0;
      for (const LinearProduct& p : products) {
        const std::uint64_t lo = std::max(begin, first);
        const std::uint64_t hi = std::min(end, first + p.out_f);
        if (lo < hi) {
          detail::linear_block_avx2(xp, p.w.data(), p.out.data(), in_f, p.out_f, 0, rows,
                                    lo - first, hi - first);
        }
        first += p.out_f;
      }
    });
    return;
  }
  if (wide && rows >= Avx512Panels::kMinRows) {
    panel_product<Avx512Panels>(xp, products, in_f, rows);
    return;
  }
  if (simd && !wide && rows >= Avx2Panels::kMinRows) {
    panel_product<Avx2Panels>(xp, products, in_f, rows);
    return;
  }
  for (const LinearProduct& p : products) {
    tiled_product(xp, p.w.data(), p.out.data(), rows, p.out_f, in_f, simd);
  }
}

}  // namespace

Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  std::vector<float> out(shape.out_len, 0.0f);
  VEMO_TRY_STATUS(linear_cpu_into(x, w, out_f, in_f, out));
  return out;
}

Result<std::uint64_t> linear_out_len(std::span<const float> x, std::span<const float> w,
                                     std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(shape, check_linear(x, w, out_f, in_f));
  return shape.out_len;
}

Status linear_cpu_into(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                       std::uint64_t in_f, std::span<float> out) {
  const LinearProduct one{w, out_f, out};
  return linear_cpu_many_into(x, in_f, std::span<const LinearProduct>(&one, 1));
}

Status linear_cpu_many_into(std::span<const float> x, std::uint64_t in_f,
                            std::span<const LinearProduct> products) {
  VEMO_CHECK(products.size() <= kMaxLinearProducts);
  // Every shape first, so that a refused call writes nothing.
  std::uint64_t rows = 0;
  LinearProduct kept[kMaxLinearProducts];
  std::size_t n = 0;
  for (const LinearProduct& p : products) {
    VEMO_TRY(shape, check_linear(x, p.w, p.out_f, in_f));
    if (p.out.size() != shape.out_len) {
      return fail(ErrorKind::ShapeMismatch, cat("linear output buffer len ", p.out.size(),
                                                " != rows*out_f ", shape.out_len));
    }
    rows = shape.rows;
    if (p.out_f != 0) kept[n++] = p;
  }
  run_products(x.data(), std::span<const LinearProduct>(kept, n), rows, in_f);
  return {};
}

Status linear_gated_into(std::span<const float> x, std::span<const float> gate_w,
                         std::span<const float> up_w, std::uint64_t out_f, std::uint64_t in_f,
                         GateKind kind, std::span<float> up_scratch, std::span<float> out) {
  const LinearProduct both[2] = {{gate_w, out_f, out}, {up_w, out_f, up_scratch}};
  VEMO_TRY(shape, check_linear(x, gate_w, out_f, in_f));
  VEMO_TRY_STATUS(check_linear(x, up_w, out_f, in_f));
  if (out.size() != shape.out_len || up_scratch.size() != shape.out_len) {
    return fail(ErrorKind::ShapeMismatch,
                cat("linear gated buffer lens ", out.size(), "/", up_scratch.size(),
                    " != rows*out_f ", shape.out_len));
  }
  auto activate = [&](std::span<float> g, std::span<const float> u) {
    // The lengths agree by construction: these cannot fail.
    static_cast<void>(kind == GateKind::Geglu ? geglu_into(g, u, g) : swiglu_into(g, u, g));
  };
  const std::uint64_t rows = shape.rows;
  if (rows == 0 || out_f == 0) return {};
  if (!cpu::has_avx2_fma() || rows >= 4) {
    run_products(x.data(), both, rows, in_f);
    activate(out, up_scratch);
    return {};
  }
  // Few rows: each work item takes a run of outputs of both products and
  // applies the activation to them at once, while they are in its cache;
  // every value is the one the separate product and activation would give.
  const std::uint64_t grain = std::max<std::uint64_t>(1, 2048 / in_f);
  parallel::for_each_range(out_f, grain, [&](std::uint64_t begin, std::uint64_t end) {
    detail::linear_block_avx2(x.data(), gate_w.data(), out.data(), in_f, out_f, 0, rows, begin,
                              end);
    detail::linear_block_avx2(x.data(), up_w.data(), up_scratch.data(), in_f, out_f, 0, rows,
                              begin, end);
    for (std::uint64_t r = 0; r < rows; ++r) {
      activate(out.subspan(r * out_f + begin, end - begin),
               up_scratch.subspan(r * out_f + begin, end - begin));
    }
  });
  return {};
}

}  // namespace vemo::ops
