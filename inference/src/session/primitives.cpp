// The small operations the forward pass is written in: the matrix-product
// dispatch with its run timings, the family's norm, residual adds, rotary
// embedding of keys and the value norm.
#include <chrono>

#include "ops/hadamard.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "session/session.h"

namespace vemo {
namespace {

constexpr float kEps = 1e-6f;

double* timing_field(RunProfile& t, MatmulKind kind) {
  switch (kind) {
    case MatmulKind::Mixer: return &t.mixer_matmul_ms;
    case MatmulKind::Ffn: return &t.ffn_matmul_ms;
    case MatmulKind::LmHead: return &t.head_matmul_ms;
    case MatmulKind::Untimed: return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<float>> Session::wmm(const MatWeight& w, std::span<const float> x,
                                        std::uint64_t out_f, std::uint64_t in_f,
                                        MatmulKind kind) const {
  const auto t0 = std::chrono::steady_clock::now();
  static const std::vector<float> kNoData;
  const std::span<const float> data(w.data ? *w.data : kNoData);
  Result<std::vector<float>> out;
  if (w.rotation) {
    // The rotated layer has no device form: it stays on the processor.
    out = ops::hdm_linear(x, data, out_f, in_f, w.rotation);
  } else if (use_cuda) {
    if (!cuda) return fail(ErrorKind::Unsupported, "compute=cuda but CudaContext missing");
    out = cuda->linear(x, data, out_f, in_f);
  } else {
    out = ops::linear_cpu(x, data, out_f, in_f);
  }
  if (out && profiling) {
    if (double* field = timing_field(timings, kind)) {
      *field += profile::millis(std::chrono::steady_clock::now() - t0);
    }
  }
  return out;
}

Result<std::vector<float>> Session::norm(std::span<const float> x, std::span<const float> w) const {
  return gemma_norm ? ops::rms_norm_gemma(x, w, kEps) : ops::rms_norm(x, w, kEps);
}

Status Session::add_normed_residual(std::span<float> x, std::span<const float> delta,
                                    OptSpan norm_w) const {
  if (x.size() != delta.size()) return fail(ErrorKind::ShapeMismatch, "residual length mismatch");
  if (!norm_w) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + delta[i];
    return {};
  }
  VEMO_TRY(n, norm(delta, *norm_w));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + n[i];
  return {};
}

Status Session::apply_rope(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos,
                           float base, std::optional<float> partial) {
  if (partial) return ops::rope_half_proportional(x, head_dim, pos, *partial, base);
  return ops::rope_half(x, head_dim, pos, base);
}

Result<std::vector<float>> Session::apply_v_norm(std::vector<float> v, OptSpan weight,
                                                 std::uint64_t head_dim) const {
  // Always the plain form x * inv * w, whatever the family's norm form.
  if (weight) {
    if (weight->size() != head_dim) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("v_norm len ", weight->size(), " != head_dim ", head_dim));
    }
    return ops::rms_norm(v, *weight, kEps);
  }
  if (is_gemma4) {
    const std::vector<float> unit(head_dim, 1.0f);
    return ops::rms_norm(v, unit, kEps);
  }
  return v;
}

}  // namespace vemo
