#include "ops/attention.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ops/cpu.h"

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
void attention_scalar(const float* q, const float* k, const float* v, std::uint64_t t_rows,
                      std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
                      float scale, float* out) {
  const std::uint64_t group = n_heads / n_kv;
  const std::uint64_t kv_w = n_kv * head_dim;
  std::vector<float> p(t_rows);
  for (std::uint64_t h = 0; h < n_heads; ++h) {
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
  if (cpu::has_avx2_fma()) {
    detail::attention_avx2(q.data(), k.data(), v.data(), t_rows, n_heads, n_kv, head_dim, scale,
                           out.data());
  } else {
    detail::attention_scalar(q.data(), k.data(), v.data(), t_rows, n_heads, n_kv, head_dim, scale,
                             out.data());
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
  // The first row's call would report these; testing them here keeps the row count
  // defined (no division by a zero width) and never reads values past the end of v.
  VEMO_TRY_STATUS(check_heads(n_heads, n_kv, head_dim));
  kv_w = n_kv * head_dim;  // n_kv <= n_heads, so no larger than m
  const std::uint64_t t_rows = k.size() / kv_w;
  if (v.size() < t_rows * kv_w) return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t visible = rows == t_rows ? i + 1 : t_rows;
    const std::uint64_t from = window_skip(visible, window) * kv_w;
    const std::uint64_t len = visible * kv_w - from;
    VEMO_TRY(row, attention_with_scale(q.subspan(i * m, m), k.subspan(from, len),
                                       v.subspan(from, len), n_heads, n_kv, head_dim, scale));
    std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(i * m));
  }
  return out;
}

}  // namespace vemo::ops
