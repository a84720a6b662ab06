// The small operations the forward pass is written in: the matrix-product
// dispatch with its run timings, the family's norm, residual adds, rotary
// embedding of keys and the value norm.
#include <algorithm>
#include <chrono>

#include "ops/hadamard.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "ops/parallel.h"
#include "session/forward_common.h"

namespace vemo {
namespace {

using session::detail::kEps;

// Each matrix product goes through one dispatch: a matrix still under its Hadamard rotation takes
// the rotated processor path, otherwise CUDA mode goes to the GPU context, otherwise the plain
// processor operator runs. The `_into` helpers reuse caller buffers on the plain path and fall
// back to wmm for the others. With profiling on, a successful product adds its elapsed
// milliseconds to the RunProfile field picked by its MatmulKind; Untimed maps to no field. Norms
// pick the Gemma form or the plain form from `gemma_norm`, but the value norm is always plain.
double* timing_field(RunProfile& t, MatmulKind kind) {
  switch (kind) {
    case MatmulKind::Mixer: return &t.mixer_matmul_ms;
    case MatmulKind::Ffn: return &t.ffn_matmul_ms;
    case MatmulKind::LmHead: return &t.head_matmul_ms;
    case MatmulKind::Untimed: return nullptr;
  }
  return nullptr;
}

// Nothing is read from the clock when profiling is off or the kind has no field.
void add_time(const Session& s, MatmulKind kind, std::chrono::steady_clock::time_point t0) {
  if (!s.profiling) return;
  if (double* field = timing_field(s.timings, kind)) {
    *field += profile::millis(std::chrono::steady_clock::now() - t0);
  }
}

// A matrix without data is passed on as an empty span, so the operator's own length checks decide
// the error.
std::span<const float> values_of(const MatWeight& w) {
  static const std::vector<float> kNoData;
  return std::span<const float>(w.data ? *w.data : kNoData);
}

}  // namespace

Result<std::vector<float>> Session::wmm(const MatWeight& w, std::span<const float> x,
                                        std::uint64_t out_f, std::uint64_t in_f,
                                        MatmulKind kind) const {
  const auto t0 = std::chrono::steady_clock::now();
  const std::span<const float> data = values_of(w);
  Result<std::vector<float>> out;
  // The rotation test comes before the CUDA test, so a rotated matrix stays on the processor even
  // in CUDA mode.
  if (w.rotation) {
    // The rotated layer has no device form: it stays on the processor.
    out = ops::hdm_linear(x, data, out_f, in_f, w.rotation);
  } else if (use_cuda) {
    if (!cuda) return fail(ErrorKind::Unsupported, "compute=cuda but CudaContext missing");
    out = cuda->linear(x, data, out_f, in_f);
  } else {
    out = ops::linear_cpu(x, data, out_f, in_f);
  }
  // Only a successful product is timed; a failure leaves `timings` as it was.
  if (out) add_time(*this, kind, t0);
  return out;
}

Result<std::vector<float>> Session::norm(std::span<const float> x, std::span<const float> w) const {
  return gemma_norm ? ops::rms_norm_gemma(x, w, kEps) : ops::rms_norm(x, w, kEps);
}

namespace session::detail {

Status wmm_into(const Session& s, const MatWeight& w, std::span<const float> x,
                std::uint64_t out_f, std::uint64_t in_f, MatmulKind kind,
                std::vector<float>& out) {
  // On these paths `out` is replaced by a new vector, so its reused capacity is lost; on failure
  // `out` is left untouched.
  if (w.rotation || s.use_cuda) {
    VEMO_TRY(fresh, s.wmm(w, x, out_f, in_f, kind));
    out = std::move(fresh);
    return {};
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::span<const float> data = values_of(w);
  // Sized only once the shapes hold, so that a product the operator refuses
  // never asks for memory first.
  VEMO_TRY(len, ops::linear_out_len(x, data, out_f, in_f));
  out.resize(len);
  VEMO_TRY_STATUS(ops::linear_cpu_into(x, data, out_f, in_f, out));
  add_time(s, kind, t0);
  return {};
}

bool plain_products(const Session& s, std::initializer_list<const MatWeight*> ws) {
  // Otherwise an empty list counts as plain, since all_of holds over no elements.
  if (s.use_cuda) return false;
  return std::all_of(ws.begin(), ws.end(), [](const MatWeight* w) { return !w->rotation; });
}

Status wmm_many_into(const Session& s, std::span<const float> x, std::uint64_t in_f,
                     MatmulKind kind, std::span<const WmmPart> parts) {
  // The fixed array below holds at most kMaxLinearProducts entries, so a longer list or a
  // non-plain part is refused here.
  VEMO_CHECK(parts.size() <= ops::kMaxLinearProducts &&
             std::all_of(parts.begin(), parts.end(),
                         [&](const WmmPart& p) { return plain_products(s, {p.w}); }));
  const auto t0 = std::chrono::steady_clock::now();
  ops::LinearProduct products[ops::kMaxLinearProducts];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::span<const float> data = values_of(*parts[i].w);
    // Sized only once the shapes hold, as in wmm_into, and in the same order.
    VEMO_TRY(len, ops::linear_out_len(x, data, parts[i].out_f, in_f));
    parts[i].out->resize(len);
    products[i] = ops::LinearProduct{data, parts[i].out_f, *parts[i].out};
  }
  VEMO_TRY_STATUS(ops::linear_cpu_many_into(x, in_f, std::span(products, parts.size())));
  // One time is recorded for the whole pass, not one per part.
  add_time(s, kind, t0);
  return {};
}

Status wmm_gated_into(const Session& s, const MatWeight& gate, const MatWeight& up,
                      std::span<const float> x, std::uint64_t out_f, std::uint64_t in_f,
                      FfnScratch& scratch) {
  VEMO_CHECK(plain_products(s, {&gate, &up}));
  const auto t0 = std::chrono::steady_clock::now();
  // Both scratch arrays take the gate's output length.
  VEMO_TRY(len, ops::linear_out_len(x, values_of(gate), out_f, in_f));
  scratch.gate.resize(len);
  scratch.up.resize(len);
  VEMO_TRY_STATUS(ops::linear_gated_into(
      x, values_of(gate), values_of(up), out_f, in_f,
      s.use_gelu ? ops::GateKind::Geglu : ops::GateKind::Swiglu, scratch.up, scratch.gate));
  add_time(s, MatmulKind::Ffn, t0);
  return {};
}

Status norm_into(const Session& s, std::span<const float> x, std::span<const float> w,
                 std::vector<float>& out) {
  // `out` is resized before the norm runs, so a failing norm still leaves it at x's length.
  out.resize(x.size());
  return s.gemma_norm ? ops::rms_norm_gemma_into(x, w, kEps, out)
                      : ops::rms_norm_into(x, w, kEps, out);
}

Status v_norm_in_place(const Session& s, std::span<float> v, OptSpan weight,
                       std::uint64_t head_dim) {
  // Always the plain form x * inv * w, whatever the family's norm form.
  if (weight) {
    if (weight->size() != head_dim) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("v_norm len ", weight->size(), " != head_dim ", head_dim));
    }
    // The same array is both input and output.
    return ops::rms_norm_into(v, *weight, kEps, v);
  }
  if (s.is_gemma4) {
    // A weight of all ones gives plain RMS scaling per head, e.g. a head [3, 4] has RMS sqrt(12.5)
    // ≈ 3.536 and becomes about [0.849, 1.131].
    const std::vector<float> unit(head_dim, 1.0f);
    return ops::rms_norm_into(v, unit, kEps, v);
  }
  return {};
}

}  // namespace session::detail

Status Session::add_normed_residual(std::span<float> x, std::span<const float> delta,
                                    OptSpan norm_w) const {
  // The length check comes before any write, which keeps x unchanged on a mismatch.
  if (x.size() != delta.size()) return fail(ErrorKind::ShapeMismatch, "residual length mismatch");
  // Each value is its own addition: the pool may take runs of them.
  auto add = [&](std::span<const float> d) {
    parallel::for_rows(x.size(), 1, [&](std::uint64_t i0, std::uint64_t i1) {
      for (std::uint64_t i = i0; i < i1; ++i) x[i] = x[i] + d[i];
    });
  };
  if (!norm_w) {
    add(delta);
    return {};
  }
  // The norm is computed in full before any addition, so a failing norm leaves x unchanged.
  VEMO_TRY(n, norm(delta, *norm_w));
  add(n);
  return {};
}

Status Session::apply_rope(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos,
                           float base, std::optional<float> partial) {
  // The value of `partial` is passed as the proportional factor.
  if (partial) return ops::rope_half_proportional(x, head_dim, pos, *partial, base);
  return ops::rope_half(x, head_dim, pos, base);
}

Result<std::vector<float>> Session::apply_v_norm(std::vector<float> v, OptSpan weight,
                                                 std::uint64_t head_dim) const {
  // `v` is owned by this call, so it is normalised in place and returned without another array.
  VEMO_TRY_STATUS(session::detail::v_norm_in_place(*this, v, weight, head_dim));
  return v;
}

}  // namespace vemo
