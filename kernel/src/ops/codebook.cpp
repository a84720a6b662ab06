#include "ops/codebook.h"

#include <algorithm>
#include <cstdint>

#include "ops/cpu.h"
#include "ops/huge_pages.h"

namespace vemo::ops {
namespace {

std::uint64_t lookup_scalar(const std::uint8_t* idx, std::uint64_t n, const float* cb,
                            std::uint64_t kc, float* out) {
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint8_t v = idx[j];
    if (v >= kc) return j;
    out[j] = cb[v];
  }
  return n;
}

std::uint64_t first_bad_scalar(const std::uint8_t* idx, std::uint64_t n, std::uint64_t kc) {
  for (std::uint64_t j = 0; j < n; ++j) {
    if (idx[j] >= kc) return j;
  }
  return n;
}

}  // namespace

Result<std::vector<float>> dequant_lookup_group(std::span<const std::uint8_t> indices,
                                                std::span<const float> codebooks,
                                                std::uint64_t n_groups, std::uint64_t group_rows,
                                                std::uint64_t cols, std::uint64_t kc,
                                                std::uint64_t rows) {
  // A zero factor makes the count zero whatever the others are; otherwise an
  // overflow of either partial product is an overflow of the whole.
  std::uint64_t group_len = 0;
  std::uint64_t total = 0;
  if (n_groups != 0 && group_rows != 0 && cols != 0) {
    if (!mul_ok(group_rows, cols, group_len) || !mul_ok(n_groups, group_len, total)) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("dequant indices size overflows: n_groups*group_rows*cols=", n_groups, "*",
                      group_rows, "*", cols));
    }
  }
  if (indices.size() != total) {
    return fail(ErrorKind::ShapeMismatch, "dequant indices length mismatch");
  }
  std::uint64_t cb_len = 0;
  if (!mul_ok(n_groups, kc, cb_len)) {
    return fail(ErrorKind::Quant,
                cat("dequant codebook size overflows: n_groups*kc=", n_groups, "*", kc));
  }
  if (codebooks.size() != cb_len) return fail(ErrorKind::Quant, "dequant codebook length mismatch");

  // Values past `rows` full rows are still tested, only not kept.
  std::uint64_t keep = 0;
  if (!mul_ok(cols, rows, keep)) keep = total;
  keep = std::min(keep, total);
  // The result is reserved up front and filled by appending looked-up chunks
  // from a small buffer, so its memory is written once, never zero-filled
  // first; the values are those of a zero-filled array written in place.
  std::vector<float> out;
  out.reserve(keep);
  detail::advise_huge_pages(out.data(), keep * sizeof(float));
  if (total == 0) return out;

  constexpr std::uint64_t kChunk = 2048;
  alignas(32) float chunk[kChunk];
  const bool simd = cpu::has_avx2_fma();
  const std::uint8_t* idx = indices.data();
  for (std::uint64_t g = 0; g < n_groups; ++g) {
    const std::uint64_t base = g * group_len;
    const float* cb = codebooks.data() + g * kc;
    const std::uint64_t kept = keep > base ? std::min(keep - base, group_len) : 0;
    std::uint64_t bad = group_len;
    for (std::uint64_t off = 0; off < kept; off += kChunk) {
      const std::uint64_t n = std::min(kChunk, kept - off);
      const std::uint64_t b = simd ? detail::lookup_avx2(idx + base + off, n, cb, kc, chunk)
                                   : lookup_scalar(idx + base + off, n, cb, kc, chunk);
      if (b < n) {
        bad = off + b;
        break;
      }
      out.insert(out.end(), chunk, chunk + n);
    }
    if (bad == group_len) {
      bad = kept + (simd ? detail::first_bad_index_avx2(idx + base + kept, group_len - kept, kc)
                         : first_bad_scalar(idx + base + kept, group_len - kept, kc));
    }
    if (bad < group_len) {
      return fail(ErrorKind::Quant,
                  cat("index ", static_cast<unsigned>(idx[base + bad]), " >= kc ", kc));
    }
  }
  return out;
}

}  // namespace vemo::ops
