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
void attention_group_scalar(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                            std::uint64_t kv_w, std::uint64_t group, std::uint64_t head_dim,
                            float scale, float* out, float* p) {
  for (std::uint64_t h = 0; h < group; ++h) {
    const float* qh = q + h * head_dim;
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      const float* kr = k + t * kv_w;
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
      const float* vr = v + t * kv_w;
      for (std::uint64_t i = 0; i < head_dim; ++i) oh[i] = oh[i] + vr[i] * pt;
    }
  }
}

}  // namespace detail

namespace {

struct Heads {
  std::uint64_t n_kv, group, head_dim, kv_w, m;
};

// Scratch of one work item, reused for every key/value head and row it runs.
class GroupRunner {
 public:
  GroupRunner(const Heads& hs, std::uint64_t max_rows, bool avx2, float scale)
      : hs_(hs), avx2_(avx2), scale_(scale), p_(hs.group * max_rows),
        kt_(avx2 ? hs.head_dim * detail::kKeyBlockRows : 0) {}

  // Key/value head j of one query row against t_rows cache rows starting at
  // k and v (row 0 of the caches, all heads); writes the group's output heads.
  void run(const float* q_row, const float* k, const float* v, std::uint64_t t_rows,
           std::uint64_t j, float* out_row) {
    if (t_rows == 0) return;
    const std::uint64_t q_off = j * hs_.group * hs_.head_dim, kv_off = j * hs_.head_dim;
    if (avx2_) {
      detail::attention_group_avx2(q_row + q_off, k + kv_off, v + kv_off, t_rows, hs_.kv_w,
                                   hs_.group, hs_.head_dim, scale_, out_row + q_off, p_.data(),
                                   kt_.data());
    } else {
      detail::attention_group_scalar(q_row + q_off, k + kv_off, v + kv_off, t_rows, hs_.kv_w,
                                     hs_.group, hs_.head_dim, scale_, out_row + q_off, p_.data());
    }
  }

 private:
  Heads hs_;
  bool avx2_;
  float scale_;
  std::vector<float> p_, kt_;
};

// Work of `rows` cache rows seen by every query head, saturating.
std::uint64_t work_of(std::uint64_t rows, const Heads& hs) {
  std::uint64_t w = 0;
  return mul_ok(rows, hs.m, w) ? w : UINT64_MAX;
}

// Query rows per work item of the multi-row form: neighbouring rows reuse the
// key/value head's slice of the cache while it is still in the core's cache.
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
  auto heads = [&](std::uint64_t j0, std::uint64_t j1) {
    GroupRunner runner(hs, t_rows, avx2, scale);
    for (std::uint64_t j = j0; j < j1; ++j)
      runner.run(q.data(), k.data(), v.data(), t_rows, j, out.data());
  };
  if (n_kv > 1 && work_of(t_rows, hs) >= detail::kParallelWork) {
    parallel::for_each_range(n_kv, 1, heads);
  } else {
    heads(0, n_kv);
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
  // With them passed no row can fail, so the rows need no error path.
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
  const std::uint64_t max_seen = t_rows - window_skip(t_rows, window);
  const std::uint64_t blocks = (rows + kRowBlock - 1) / kRowBlock;
  const bool avx2 = cpu::has_avx2_fma();
  // Item b * n_kv + j: key/value head j of the rows of block b, row after row.
  auto items = [&](std::uint64_t b0, std::uint64_t b1) {
    GroupRunner runner(hs, max_seen, avx2, scale);
    for (std::uint64_t b = b0; b < b1; ++b) {
      const std::uint64_t j = b % n_kv, r0 = b / n_kv * kRowBlock;
      const std::uint64_t r1 = std::min(rows, r0 + kRowBlock);
      for (std::uint64_t i = r0; i < r1; ++i) {
        const auto [from, to] = seen(i);
        runner.run(q.data() + i * m, k.data() + from * kv_w, v.data() + from * kv_w, to - from,
                   j, out.data() + i * m);
      }
    }
  };
  std::uint64_t work = 0;
  for (std::uint64_t i = 0; i < rows && work < detail::kParallelWork; ++i) {
    const auto [from, to] = seen(i);
    if (!add_ok(work, work_of(to - from, hs), work)) work = UINT64_MAX;
  }
  if (work >= detail::kParallelWork && blocks * n_kv > 1) {
    parallel::for_each_range(blocks * n_kv, 1, items);
  } else {
    items(0, blocks * n_kv);
  }
  return out;
}

}  // namespace vemo::ops
