// Processor linear layers: rows of activations times a weight matrix stored as
// [out_f][in_f]. Results are [rows][out_f], rows = x.size() / in_f.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// Spread over the worker pool; AVX2+FMA dot products when the processor has
// both, else the scalar dot product. Where the processor also has AVX-512F,
// many rows take 512-bit registers that run two dot_avx2 lane sets side by
// side: the same bits. Bits do not depend on the thread count.
// Errors: ShapeMismatch.
Result<std::vector<float>> linear_cpu(std::span<const float> x, std::span<const float> w,
                                      std::uint64_t out_f, std::uint64_t in_f);

// linear_cpu writing into `out`, which must hold rows * out_f values; every one
// is overwritten, so callers may pass a buffer they reuse. On failure `out` is
// untouched. Errors: ShapeMismatch.
Status linear_cpu_into(std::span<const float> x, std::span<const float> w, std::uint64_t out_f,
                       std::uint64_t in_f, std::span<float> out);

// The length of linear_cpu's result for these operands (rows * out_f), or the
// shape error it would give. Errors: ShapeMismatch.
Result<std::uint64_t> linear_out_len(std::span<const float> x, std::span<const float> w,
                                     std::uint64_t out_f, std::uint64_t in_f);

// One product of linear_cpu_many_into: w [out_f][in_f] into out [rows][out_f].
struct LinearProduct {
  std::span<const float> w;
  std::uint64_t out_f = 0;
  std::span<float> out;
};
inline constexpr std::size_t kMaxLinearProducts = 4;

// Up to kMaxLinearProducts products of the same rows x in one pass of the
// worker pool (the projections that read one normalised input): each output
// holds exactly what linear_cpu_into would write. Every shape is checked
// before anything is written. Errors: ShapeMismatch.
Status linear_cpu_many_into(std::span<const float> x, std::uint64_t in_f,
                            std::span<const LinearProduct> products);

enum class GateKind : std::uint8_t { Swiglu, Geglu };

// out = swiglu or geglu of (x times gate_w, x times up_w), element by
// element: the bits of the two products and the activation run one after the
// other, the products' values in `out` and `up_scratch` on the way. With few
// rows one pass of the pool does it all. Errors: ShapeMismatch.
Status linear_gated_into(std::span<const float> x, std::span<const float> gate_w,
                         std::span<const float> up_w, std::uint64_t out_f, std::uint64_t in_f,
                         GateKind kind, std::span<float> up_scratch, std::span<float> out);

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

// One register tile of the packed-panel kernels behind linear_cpu for many
// rows: `rows` activation rows against a panel of `group` weight rows packed
// block by block ([steps][group][8]: the eight values of one block of each
// weight row, the group's rows side by side). A tile runs the dot_avx2 lane
// sequence of each of its elements over the panel's blocks; long rows take
// several panels, the running lanes carried between them in `carry`, which
// changes no bit: the lanes are float32 values in memory as in registers.
struct PanelTile {
  const float* x;      // first activation row of the tile, at the panel's first block
  std::uint64_t in_f;  // row stride of x and w
  // Null when `panel` is packed. Else the group's first weight row at the
  // panel's first block, all `group` rows present: the tile packs the panel
  // while it uses it.
  const float* w;
  float* panel;         // [steps][group][8], 64-byte aligned
  std::uint64_t steps;  // blocks of eight in this panel
  float* carry;         // [rows][group][8] running lanes, 64-byte aligned
  bool resume;          // start from carry, else from +0.0
  float* out;           // null: leave the lanes in carry; else write the lane sums
  std::uint64_t out_f;  // row stride of out
  std::uint64_t outs;   // weight rows of the group that exist; the rest is padding
};

inline constexpr std::uint64_t kPanelGroupAvx2 = 4;
inline constexpr unsigned kTileRowsAvx2 = 3;
inline constexpr std::uint64_t kPanelGroupAvx512 = 12;
inline constexpr unsigned kTileRowsAvx512 = 4;
// Fewest rows for which linear_cpu takes the panel kernels; below, packing a
// panel costs more than it saves and the unpacked kernel runs.
inline constexpr std::uint64_t kPanelMinRowsAvx2 = 32;
inline constexpr std::uint64_t kPanelMinRowsAvx512 = 16;

// Packs `steps` blocks of eight of `rows` weight rows (w: the first row's first
// value, rows in_f apart) as [steps][group][8]; rows from `rows` to `group` are
// zeros. Needs AVX2.
void pack_panel_avx2(const float* w, std::uint64_t in_f, std::uint64_t rows, std::uint64_t group,
                     std::uint64_t steps, float* panel);

// rows in 1..kTileRowsAvx2, panel group kPanelGroupAvx2. Needs AVX2 and FMA.
void panel_tile_avx2(const PanelTile& t, unsigned rows);
// rows in 1..kTileRowsAvx512, panel group kPanelGroupAvx512; each 512-bit
// register holds the eight lanes of two outputs side by side. Needs AVX-512F.
void panel_tile_avx512(const PanelTile& t, unsigned rows);
}  // namespace detail

}  // namespace vemo::ops
