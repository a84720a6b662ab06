// Feed-forward blocks (dense gated, mixture of experts) and per-layer
// embeddings: the inputs computed once per step, and their injection after
// each layer's feed-forward residual.
#include <algorithm>
#include <cmath>

#include "ops/moe.h"
#include "ops/norm.h"
#include "session/forward_common.h"

namespace vemo {
namespace {

using session::detail::kEps;
constexpr float kPleCombine = 0.70710677f;  // 1/sqrt(2) in single precision

Result<std::vector<float>> dense_ffn(const Session& s, const DenseFfn& ffn,
                                     std::span<const float> x, std::uint64_t hidden) {
  session::detail::FfnScratch scratch;
  std::vector<float> out;
  VEMO_TRY_STATUS(session::detail::dense_ffn_into(s, ffn, x, hidden, scratch, out));
  return out;
}

Result<std::vector<float>> moe_ffn(const Session& s, const MoeFfn& moe, std::span<const float> x,
                                   std::uint64_t hidden) {
  // Only the one-token step reaches a mixture of experts; the router gives
  // exactly one logit per expert for the single row.
  VEMO_CHECK(x.size() == hidden);
  const std::uint64_t n_experts = moe.experts.size();
  VEMO_TRY(logits, s.wmm(moe.router, x, n_experts, hidden, MatmulKind::Ffn));
  VEMO_TRY(route, ops::moe_topk_route(logits, moe.top_k, moe.use_sigmoid));
  const auto& [chosen, weights] = route;
  std::vector<float> acc(hidden, 0.0f);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const ExpertWeights& e = moe.experts[chosen[i]];
    if (e.gate.len() % hidden != 0) {
      return fail(ErrorKind::ShapeMismatch, "expert gate len not divisible by hidden");
    }
    const std::uint64_t inter = e.gate.len() / hidden;
    VEMO_TRY(g, s.wmm(e.gate, x, inter, hidden, MatmulKind::Ffn));
    VEMO_TRY(u, s.wmm(e.up, x, inter, hidden, MatmulKind::Ffn));
    // Experts are SwiGLU whatever the dense blocks of the family use.
    VEMO_TRY(a, ops::swiglu(g, u));
    VEMO_TRY(o, s.wmm(e.down, a, hidden, inter, MatmulKind::Ffn));
    const float w = weights[i];
    for (std::uint64_t j = 0; j < hidden; ++j) acc[j] = o[j] * w + acc[j];
  }
  return acc;
}

}  // namespace

namespace session::detail {

Status dense_ffn_into(const Session& s, const DenseFfn& ffn, std::span<const float> x,
                      std::uint64_t hidden, FfnScratch& scratch, std::vector<float>& out) {
  if (ffn.gate.len() % hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "dense gate len not divisible by hidden");
  }
  const std::uint64_t inter = ffn.gate.len() / hidden;
  if (inter == 0 || ffn.up.len() != inter * hidden || ffn.down.len() != ffn.up.len()) {
    return fail(ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch");
  }
  if (plain_products(s, {&ffn.gate, &ffn.up})) {
    // Both products and the activation in one pass of the pool: the same
    // values as the three steps below.
    VEMO_TRY_STATUS(wmm_gated_into(s, ffn.gate, ffn.up, x, inter, hidden, scratch));
  } else {
    VEMO_TRY_STATUS(wmm_into(s, ffn.gate, x, inter, hidden, MatmulKind::Ffn, scratch.gate));
    VEMO_TRY_STATUS(wmm_into(s, ffn.up, x, inter, hidden, MatmulKind::Ffn, scratch.up));
    // The activation overwrites the gate values it reads, element by element.
    VEMO_TRY_STATUS(s.use_gelu ? ops::geglu_into(scratch.gate, scratch.up, scratch.gate)
                               : ops::swiglu_into(scratch.gate, scratch.up, scratch.gate));
  }
  return wmm_into(s, ffn.down, scratch.gate, hidden, inter, MatmulKind::Ffn, out);
}

}  // namespace session::detail

Result<std::vector<float>> Session::apply_ffn(const FfnWeights& ffn, std::span<const float> x,
                                              std::uint64_t hidden) const {
  if (hidden == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  if (const auto* dense = std::get_if<FfnWeights::Dense>(&ffn)) {
    return dense_ffn(*this, *dense, x, hidden);
  }
  return moe_ffn(*this, std::get<FfnWeights::Moe>(ffn), x, hidden);
}

Result<std::optional<std::vector<float>>> Session::compute_ple_inputs(
    std::span<const std::uint32_t> ids, std::span<const float> x) const {
  if (!weights.ple_model) return std::optional<std::vector<float>>{};
  const PleModel& ple = *weights.ple_model;
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t tokens = ids.size();
  std::uint64_t want = 0;
  if (!mul_ok(tokens, hidden, want) || x.size() != want) {
    return fail(ErrorKind::ShapeMismatch, "PLE embed sequence length mismatch");
  }
  // Materialisation guarantees d > 0 and num_layers * d > 0 with a ple_model.
  const std::uint64_t packed = ple.d * weights.layers.size();
  const std::uint64_t table_rows = ple.embed ? ple.embed->size() / packed : 0;
  if (table_rows == 0) return fail(ErrorKind::ShapeMismatch, "PLE embed vocab is 0");

  const float row_scale = std::sqrt(static_cast<float>(ple.d));
  std::vector<float> table(tokens * packed);
  for (std::uint64_t t = 0; t < tokens; ++t) {
    const float* row = ple.embed->data() + (ids[t] % table_rows) * packed;
    float* dst = table.data() + t * packed;
    for (std::uint64_t j = 0; j < packed; ++j) dst[j] = row[j] * row_scale;
  }

  VEMO_TRY(p, wmm(ple.proj, x, packed, hidden, MatmulKind::Untimed));
  const float proj_scale = 1.0f / std::sqrt(static_cast<float>(hidden));
  for (float& v : p) v = v * proj_scale;
  // Plain form whatever the family: each layer's d-wide slice of a token by itself.
  VEMO_TRY(n, ops::rms_norm(p, ple.proj_norm, kEps));
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = (n[i] + table[i]) * kPleCombine;
  return std::optional<std::vector<float>>(std::move(n));
}

Status Session::apply_ple(std::span<float> x, const LayerWeights& layer, std::uint64_t li,
                          OptSpan inputs, std::uint64_t hidden) const {
  if (!inputs || !layer.ple || !weights.ple_model) return {};
  const LayerPle& ple = *layer.ple;
  const std::uint64_t d = weights.ple_model->d;
  const std::uint64_t packed = d * weights.layers.size();
  const std::uint64_t rows = x.size() / hidden;
  VEMO_CHECK(li < weights.layers.size() && inputs->size() >= rows * packed);

  VEMO_TRY(g, wmm(ple.gate, x, d, hidden, MatmulKind::Ffn));
  std::vector<float> b(rows * d);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* in = inputs->data() + r * packed + li * d;
    for (std::uint64_t j = 0; j < d; ++j) {
      b[r * d + j] = ops::gelu_pytorch_tanh(g[r * d + j]) * in[j];
    }
  }
  VEMO_TRY(q, wmm(ple.proj, b, hidden, d, MatmulKind::Ffn));
  VEMO_TRY(n, norm(q, ple.post_norm));
  const std::size_t m = std::min(n.size(), x.size());
  for (std::size_t i = 0; i < m; ++i) x[i] = x[i] + n[i];
  return {};
}

}  // namespace vemo
