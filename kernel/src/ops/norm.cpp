/*
 * Each public entry checks shapes and returns ShapeMismatch before writing to any caller buffer,
 * and each vector-returning form allocates its result and goes through the matching _into form.
 * Norms hand ranges of whole rows to parallel::for_rows and gated activations hand ranges of
 * single elements; every output value depends only on its own row or index, so the split does not
 * change the bits. Rotary embeddings compute one angle per pair and apply it to every head on the
 * calling thread.
 */
#include "ops/norm.h"

#include <algorithm>
#include <cmath>

#include "ops/exp.h"
#include "ops/parallel.h"

namespace vemo::ops {
namespace {

// Rows are w.size() long; out may be x itself (a row is summed before it is
// written).
template <bool kGemma>
void rms_norm_rows(std::span<const float> x, std::span<const float> w, float eps, float* out) {
  // n is never zero here, because rms_norm_into_impl rejects an empty w before calling, so the row
  // count x.size() / n is defined.
  const std::size_t n = w.size();
  const float nf = static_cast<float>(n);
  // Each worker gets a range [r0, r1) of whole rows, and rows never share output, so workers write
  // disjoint parts of out.
  parallel::for_rows(x.size() / n, n, [&](std::uint64_t r0, std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) {
      const float* xr = x.data() + r * n;
      float s = 0.0f;
      for (std::size_t j = 0; j < n; ++j) s = s + xr[j] * xr[j];
      // A row (3, 4) gives s = 25 and m = 12.5, then one reciprocal square root inv = 1 /
      // sqrt(12.5 + eps) scales every value.
      const float m = s / nf;
      const float inv = 1.0f / std::sqrt(m + eps);
      float* yr = out + r * n;
      for (std::size_t j = 0; j < n; ++j) {
        // In the offset form a stored weight of zero scales by one, so an all-zero w leaves x *
        // inv unchanged.
        const float scale = kGemma ? 1.0f + w[j] : w[j];
        yr[j] = (xr[j] * inv) * scale;
      }
    }
  });
}

constexpr const char* kRmsMessage = "rms_norm: x length must be multiple of weight len";
constexpr const char* kGemmaMessage = "rms_norm_gemma: x length must be multiple of weight len";

template <bool kGemma>
Status rms_norm_into_impl(std::span<const float> x, std::span<const float> w, float eps,
                          std::span<float> out) {
  // The emptiness test comes first so the modulo never divides by zero; an empty w fails even when
  // x is empty too.
  if (w.empty() || x.size() % w.size() != 0) {
    return fail(ErrorKind::ShapeMismatch, kGemma ? kGemmaMessage : kRmsMessage);
  }
  if (out.size() != x.size()) {
    return fail(ErrorKind::ShapeMismatch, "rms_norm: output buffer length must equal x length");
  }
  rms_norm_rows<kGemma>(x, w, eps, out.data());
  return {};
}

template <bool kGemma>
Result<std::vector<float>> rms_norm_new(std::span<const float> x, std::span<const float> w,
                                        float eps) {
  // y is sized from x before the checks run; on a shape error it is dropped and only the error is
  // returned.
  std::vector<float> y(x.size());
  VEMO_TRY_STATUS(rms_norm_into_impl<kGemma>(x, w, eps, y));
  return y;
}

float geglu_one(float g, float u) {
  return gelu_pytorch_tanh(g) * u;
}

// out[i] = f(gate[i], up[i]); out may be gate or up itself.
template <class F>
void gated(std::span<const float> gate, std::span<const float> up, float* out, F f) {
  // Each index reads only gate[i] and up[i] before writing out[i], which is why out may alias
  // either input and any split of the range gives the same values.
  parallel::for_rows(gate.size(), 1, [&](std::uint64_t i0, std::uint64_t i1) {
    for (std::uint64_t i = i0; i < i1; ++i) out[i] = f(gate[i], up[i]);
  });
}

// out[i] = (sig * gate[i]) * up[i] with sig = 1 / (expf(-gate[i]) + 1); out
// may be gate or up itself. The exponentials of a run of values come first,
// through exp_into (vector lanes with expf's bits); the rest stays element by
// element, each operation rounded in float.
void swiglu_gated(std::span<const float> gate, std::span<const float> up, float* out) {
  parallel::for_rows(gate.size(), 1, [&](std::uint64_t i0, std::uint64_t i1) {
    constexpr std::uint64_t kRun = 512;
    // A fixed stack buffer per worker range, reused run after run so nothing is allocated; n clips
    // the last run, so a range of 1300 values runs as 512, 512 and 276.
    float e[kRun];
    for (std::uint64_t r0 = i0; r0 < i1; r0 += kRun) {
      const std::uint64_t n = std::min(kRun, i1 - r0);
      for (std::uint64_t k = 0; k < n; ++k) e[k] = -gate[r0 + k];
      exp_into({e, n}, {e, n});
      for (std::uint64_t k = 0; k < n; ++k) {
        const float g = gate[r0 + k];
        const float sig = 1.0f / (e[k] + 1.0f);
        // g and up[r0 + k] are read in the same expression that writes out[r0 + k], so an out
        // equal to gate or up still sees the original values.
        out[r0 + k] = (sig * g) * up[r0 + k];
      }
    }
  });
}

}  // namespace

Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps) {
  return rms_norm_new<false>(x, w, eps);
}

Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w,
                                          float eps) {
  return rms_norm_new<true>(x, w, eps);
}

Status rms_norm_into(std::span<const float> x, std::span<const float> w, float eps,
                     std::span<float> out) {
  return rms_norm_into_impl<false>(x, w, eps, out);
}

Status rms_norm_gemma_into(std::span<const float> x, std::span<const float> w, float eps,
                           std::span<float> out) {
  return rms_norm_into_impl<true>(x, w, eps, out);
}

float gelu_pytorch_tanh(float v) {
  constexpr float c1 = 0.044715f;
  constexpr float c2 = 0.7978846f;
  // The products are grouped in this fixed order so each one rounds in float in the same sequence
  // on every call.
  const float t = ((c1 * v) * v) * v;
  const float u = (t + v) * c2;
  const float h = v * 0.5f;
  return (tanhf(u) + 1.0f) * h;
}

Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up) {
  std::vector<float> out(gate.size());
  VEMO_TRY_STATUS(geglu_into(gate, up, out));
  return out;
}

Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up) {
  std::vector<float> out(gate.size());
  VEMO_TRY_STATUS(swiglu_into(gate, up, out));
  return out;
}

Status geglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  // The input pair must match each other and out; a mismatch of either kind returns before
  // anything is written.
  if (gate.size() != up.size() || out.size() != gate.size()) {
    return fail(ErrorKind::ShapeMismatch, "geglu length mismatch");
  }
  gated(gate, up, out.data(), geglu_one);
  return {};
}

Status swiglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  if (gate.size() != up.size() || out.size() != gate.size()) {
    return fail(ErrorKind::ShapeMismatch, "swiglu length mismatch");
  }
  swiglu_gated(gate, up, out.data());
  return {};
}

namespace {

// Turns pairs [0, pairs) of every head; the exponent uses the full head width.
// The angle of a pair is the same for every head, so it is computed once and
// applied across the heads; nothing is allocated.
void rotate_pairs(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base,
                  std::uint64_t pairs) {
  const std::uint64_t half = head_dim / 2;
  const float hd = static_cast<float>(head_dim);
  const float p = static_cast<float>(pos);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    // The exponent uses the full width even when fewer pairs turn: head_dim 8 and base 10000 give
    // pair 1 an exponent of 0.25 and a frequency of 0.1.
    const float e = static_cast<float>(2 * i) / hd;
    const float freq = 1.0f / powf(base, e);
    const float angle = freq * p;
    float sin_a = 0.0f, cos_a = 0.0f;
    sincosf(angle, &sin_a, &cos_a);
    // h steps a whole head at a time; both callers check that x.size() is a multiple of head_dim,
    // so no head runs past the end.
    for (std::uint64_t h = 0; h < x.size(); h += head_dim) {
      float* head = x.data() + h;
      const float a = head[i];
      const float b = head[i + half];
      // a and b are held in locals, so the second write uses the unrotated head[i] rather than the
      // value just stored.
      head[i] = (cos_a * a) - (sin_a * b);
      head[i + half] = (sin_a * a) + (cos_a * b);
    }
  }
}

}  // namespace

Status rope_half(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base) {
  if (head_dim == 0 || head_dim % 2 != 0) {
    return fail(ErrorKind::ShapeMismatch, "rope_half head_dim must be positive even");
  }
  if (x.size() % head_dim != 0) {
    return fail(ErrorKind::ShapeMismatch, "rope_half x len not divisible by head_dim");
  }
  rotate_pairs(x, head_dim, pos, base, head_dim / 2);
  return {};
}

Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos,
                              float factor, float base) {
  // Written as a negation so that a NaN factor, whose comparisons are all false, is rejected too.
  if (!(factor >= 0.0f && factor <= 1.0f)) {
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional factor must be in [0, 1]");
  }
  // A factor within 1e-6 of one takes the full rotation, with rope_half's own checks and error
  // messages.
  if (std::fabs(factor - 1.0f) < 1e-6f) return rope_half(x, head_dim, pos, base);
  if (head_dim == 0 || head_dim % 2 != 0) {
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional head_dim must be positive even");
  }
  if (x.size() % head_dim != 0) {
    return fail(ErrorKind::ShapeMismatch, "rope_half_proportional x len not divisible by head_dim");
  }
  // Truncation toward zero picks the pair count: head_dim 64 with factor 0.25 gives 8 pairs, while
  // factor 0.01 gives 0.32, so zero pairs and an early return with x unchanged.
  const float rotated_f = (factor * static_cast<float>(head_dim)) * 0.5f;
  const auto rotated = static_cast<std::uint64_t>(rotated_f);
  if (rotated == 0) return {};
  // The min keeps the count within the head_dim / 2 pairs that a head has.
  rotate_pairs(x, head_dim, pos, base, std::min(head_dim / 2, rotated));
  return {};
}

}  // namespace vemo::ops
