#include "ops/attention.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ops/cpu.h"
#include "ops/parallel.h"

namespace vemo::ops {
namespace {

Status check_heads(std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim) {
  if (n_kv == 0 || n_heads == 0 || head_dim == 0 || n_heads % n_kv != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention invalid head configuration");
  }
  return {};
}

// Rows [skip, T) of the first T rows, where a non-zero window keeps the last ones.
std::uint64_t window_skip(std::uint64_t t_rows, std::optional<std::uint64_t> window) {
  if (!window || *window == 0 || t_rows <= *window) return 0;
  return t_rows - *window;
}

}  // namespace

Result<std::pair<std::span<const float>, std::span<const float>>> kv_sliding_view(
    std::span<const float> k, std::span<const float> v, std::uint64_t width,
    std::optional<std::uint64_t> window) {
  if (k.size() != v.size() || width == 0 || k.size() % width != 0) {
    return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  }
  const std::uint64_t from = window_skip(k.size() / width, window) * width;
  return std::pair{k.subspan(from), v.subspan(from)};
}

namespace detail {

// The reference order: per head, in-order scores, a NaN-skipping maximum, expf,
// a left-to-right sum, weights times the reciprocal, and value rows added in order.
void attention_heads_scalar(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                            std::uint64_t n_kv, std::uint64_t group, std::uint64_t head_dim,
                            std::uint64_t j0, std::uint64_t j1, float scale, float* out,
                            float* p) {
  const std::uint64_t kv_w = n_kv * head_dim;
  for (std::uint64_t h = j0 * group; h < j1 * group; ++h) {
    const std::uint64_t j = h / group;
    const float* qh = q + h * head_dim;
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      const float* kr = k + t * kv_w + j * head_dim;
      float s = 0.0f;
      for (std::uint64_t i = 0; i < head_dim; ++i) s = s + qh[i] * kr[i];
      p[t] = s * scale;
    }
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      if (p[t] > m) m = p[t];
    }
    float sum = 0.0f;
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      p[t] = expf(p[t] - m);
      sum = sum + p[t];
    }
    const float f = sum > 0.0f ? 1.0f / sum : 0.0f;
    float* oh = out + h * head_dim;
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      const float pt = p[t] * f;
      const float* vr = v + t * kv_w + j * head_dim;
      for (std::uint64_t i = 0; i < head_dim; ++i) oh[i] = oh[i] + vr[i] * pt;
    }
  }
}

}  // namespace detail

namespace {

struct Heads {
  std::uint64_t n_kv, group, head_dim, kv_w, m;
};

// Scratch of one work item, reused for every row it runs.
class HeadsRunner {
 public:
  HeadsRunner(const Heads& hs, bool avx2, float scale)
      : hs_(hs), avx2_(avx2), scale_(scale),
        kt_(avx2 ? hs.head_dim * detail::kKeyBlockRows : 0) {}

  // Key/value heads [j0, j1) of one query row, with their query heads, against
  // t_rows cache rows from k and v (row 0, all heads).
  void run(const float* q_row, const float* k, const float* v, std::uint64_t t_rows,
           std::uint64_t j0, std::uint64_t j1, float* out_row) {
    if (t_rows == 0) return;
    // The scalar path finishes a head before the next, so one head's scores do.
    const std::uint64_t need = (avx2_ ? (j1 - j0) * hs_.group : 1) * t_rows;
    if (p_.size() < need) p_.resize(need);
    if (avx2_) {
      detail::attention_heads_avx2(q_row, k, v, t_rows, hs_.n_kv, hs_.group, hs_.head_dim, j0, j1,
                                   scale_, out_row, p_.data(), kt_.data());
    } else {
      detail::attention_heads_scalar(q_row, k, v, t_rows, hs_.n_kv, hs_.group, hs_.head_dim, j0,
                                     j1, scale_, out_row, p_.data());
    }
  }

 private:
  Heads hs_;
  bool avx2_;
  float scale_;
  std::vector<float> p_, kt_;
};

// Cache rows seen, summed over query rows, times n_heads * head_dim, saturating.
void add_work(std::uint64_t& work, std::uint64_t rows, const Heads& hs) {
  std::uint64_t w = 0;
  if (!mul_ok(rows, hs.m, w) || !add_ok(work, w, work)) work = UINT64_MAX;
}

// Splits the n_kv key/value heads into `chunks` runs as even as may be.
struct HeadChunks {
  std::uint64_t n_kv, chunks;
  std::uint64_t begin(std::uint64_t c) const { return c * n_kv / chunks; }
  std::uint64_t end(std::uint64_t c) const { return (c + 1) * n_kv / chunks; }
};

// Enough items to keep the pool busy while the costlier ones finish.
std::uint64_t wanted_items() {
  return 4 * static_cast<std::uint64_t>(std::max(1, parallel::concurrency()));
}

// Query rows per work item of the multi-row form.
constexpr std::uint64_t kRowBlock = 16;

}  // namespace

Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, std::uint64_t n_heads,
                                                std::uint64_t n_kv, std::uint64_t head_dim,
                                                float scale) {
  VEMO_TRY_STATUS(check_heads(n_heads, n_kv, head_dim));
  std::uint64_t m = 0;
  if (!mul_ok(n_heads, head_dim, m) || q.size() != m) {
    return fail(ErrorKind::ShapeMismatch, "attention q shape");
  }
  std::uint64_t kv_w = 0;
  if (!mul_ok(n_kv, head_dim, kv_w) || k.size() != v.size() || k.size() % kv_w != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  }
  std::vector<float> out(m, 0.0f);
  const std::uint64_t t_rows = k.size() / kv_w;
  if (t_rows == 0) return out;
  const Heads hs{n_kv, n_heads / n_kv, head_dim, kv_w, m};
  const bool avx2 = cpu::has_avx2_fma();
  std::uint64_t work = 0;
  add_work(work, t_rows, hs);
  // One chunk per thread at most: a chunk reads its heads row by row, which
  // suits the memory system better than one head down the whole cache.
  const std::uint64_t threads = static_cast<std::uint64_t>(std::max(1, parallel::concurrency()));
  const HeadChunks chunks{n_kv, work >= detail::kParallelWork ? std::min(n_kv, threads) : 1};
  auto items = [&](std::uint64_t c0, std::uint64_t c1) {
    HeadsRunner runner(hs, avx2, scale);
    for (std::uint64_t c = c0; c < c1; ++c)
      runner.run(q.data(), k.data(), v.data(), t_rows, chunks.begin(c), chunks.end(c), out.data());
  };
  if (chunks.chunks > 1) {
    parallel::for_each_range(chunks.chunks, 1, items);
  } else {
    items(0, 1);
  }
  return out;
}

Result<std::vector<float>> attention_causal_with_scale(
    std::span<const float> q, std::span<const float> k, std::span<const float> v,
    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
    std::optional<std::uint64_t> window, float scale) {
  std::uint64_t m = 0;
  if (!mul_ok(n_heads, head_dim, m) || m == 0 || q.size() % m != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention_causal q shape");
  }
  const std::uint64_t rows = q.size() / m;
  std::uint64_t kv_w = 0;
  if (rows == 1) {
    // An overflowing width cannot describe any cache: the view's own test fails.
    if (!mul_ok(n_kv, head_dim, kv_w))
      return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
    VEMO_TRY(view, kv_sliding_view(k, v, kv_w, window));
    return attention_with_scale(q, view.first, view.second, n_heads, n_kv, head_dim, scale);
  }
  std::vector<float> out(rows * m, 0.0f);
  if (rows == 0) return out;
  // A single row's call would report these; testing them here keeps the row count
  // defined (no division by a zero width) and never reads values past the end of v.
  // Once they pass no row can fail, so the rows need no error path.
  VEMO_TRY_STATUS(check_heads(n_heads, n_kv, head_dim));
  kv_w = n_kv * head_dim;  // n_kv <= n_heads, so no larger than m
  const std::uint64_t t_rows = k.size() / kv_w;
  if (v.size() < t_rows * kv_w) return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  if (t_rows == 0) return out;

  const Heads hs{n_kv, n_heads / n_kv, head_dim, kv_w, m};
  const bool causal = rows == t_rows;
  // Cache rows [from, to) seen by query row i.
  auto seen = [&](std::uint64_t i) {
    const std::uint64_t to = causal ? i + 1 : t_rows;
    return std::pair{window_skip(to, window), to};
  };
  std::uint64_t work = 0;
  for (std::uint64_t i = 0; i < rows && work < detail::kParallelWork; ++i) {
    const auto [from, to] = seen(i);
    add_work(work, to - from, hs);
  }
  const bool pooled = work >= detail::kParallelWork;
  const std::uint64_t blocks = pooled ? (rows + kRowBlock - 1) / kRowBlock : 1;
  const std::uint64_t block_rows = pooled ? kRowBlock : rows;
  // Heads are split only when there are too few row blocks to go round.
  const std::uint64_t per_block =
      pooled && blocks < wanted_items() ? std::min(n_kv, (wanted_items() + blocks - 1) / blocks)
                                        : 1;
  const HeadChunks chunks{n_kv, per_block};
  const bool avx2 = cpu::has_avx2_fma();
  // Item b * chunks + c: head chunk c of the rows of block b, row after row.
  auto items = [&](std::uint64_t i0, std::uint64_t i1) {
    HeadsRunner runner(hs, avx2, scale);
    for (std::uint64_t it = i0; it < i1; ++it) {
      const std::uint64_t c = it % chunks.chunks, r0 = it / chunks.chunks * block_rows;
      const std::uint64_t r1 = std::min(rows, r0 + block_rows);
      for (std::uint64_t i = r0; i < r1; ++i) {
        const auto [from, to] = seen(i);
        runner.run(q.data() + i * m, k.data() + from * kv_w, v.data() + from * kv_w, to - from,
                   chunks.begin(c), chunks.end(c), out.data() + i * m);
      }
    }
  };
  if (blocks * chunks.chunks > 1) {
    parallel::for_each_range(blocks * chunks.chunks, 1, items);
  } else {
    items(0, 1);
  }
  return out;
}

}  // namespace vemo::ops
