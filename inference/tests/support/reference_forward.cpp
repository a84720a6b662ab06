/*
 * Computes one decoding step of a model in plain float arithmetic, as a reference for comparing
 * the main implementation's output. ref_fresh_state sizes the per-layer caches and recurrent
 * states. ref_forward_step embeds the token and builds optional per-layer-embedding inputs. Each
 * layer then normalises, runs its mixer (attention, short convolution or Gated DeltaNet) against
 * the state, and adds the result to the residual. The layer continues with a dense or expert
 * feed-forward, its residual, and the per-layer embedding. A final norm, lm_head and optional soft
 * cap give the logits. The state must come from ref_fresh_state for the same session and receive
 * tokens in order. Rotated matrices are refused.
 */
#include "support/reference_forward.h"

#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <variant>

#include "ops/ops.h"

namespace vemo::test {
namespace {

using Floats = std::vector<float>;
using View = std::span<const float>;

// The one epsilon used by every RMS norm here.
const float kEps = 1e-6f;
// Scales the sum of the projected and table parts of the per-layer inputs.
const float kPleCombine = std::bit_cast<float>(0x3F3504F3u);  // 0.70710677

// The reference handles only plain matrices; every matrix of a bundle is one.
Result<View> values(const MatWeight& w) {
  if (w.rotation) return fail(ErrorKind::Unsupported, "reference: rotated matrix");
  // A matrix without data becomes an empty view, not an error.
  if (!w.data) return View{};
  return View(*w.data);
}

Result<Floats> lin(const MatWeight& w, View x, std::uint64_t out_f, std::uint64_t in_f) {
  VEMO_TRY(data, values(w));
  // The weights are read as out_f rows of in_f values.
  return ops::linear(x, data, out_f, in_f);
}

// Layer norms follow the family: (1 + w) for the Gemma 2/3 families, w otherwise.
Result<Floats> layer_norm(const Session& s, View x, View w) {
  return s.gemma_norm ? ops::rms_norm_gemma(x, w, kEps) : ops::rms_norm(x, w, kEps);
}

// Without a post-norm the mixer or FFN output is added as is; with one, it is normalised first. A
// length mismatch fails before x is touched.
Status add_residual(const Session& s, Floats& x, View delta, const std::optional<Floats>& norm) {
  if (x.size() != delta.size()) return fail(ErrorKind::ShapeMismatch, "residual length mismatch");
  if (!norm) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + delta[i];
    return {};
  }
  VEMO_TRY(n, layer_norm(s, delta, *norm));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + n[i];
  return {};
}

// A division, not a multiplication by the reciprocal.
float silu(float u) {
  // For large negative u, expf overflows to infinity and the result is a signed zero, not NaN.
  return u / (1.0f + expf(-u));
}

// ---- attention ------------------------------------------------------------

struct Rotary {
  // Base frequency of the rotary angles.
  float base;
  std::optional<float> factor;  // proportional rotation of the leading pairs
};

// Outside Gemma-4 every layer uses the configured theta. Gemma-4 sliding layers use a base of
// 10000, and full layers use 1000000. Full layers rotate only a leading fraction when
// partial_rotary_factor is strictly between 0 and 1.
Rotary rotary_for(const Session& s, AttnKind kind) {
  if (!s.is_gemma4) return {s.config.rope_theta, std::nullopt};
  if (kind == AttnKind::Sliding) return {10000.0f, std::nullopt};
  const auto p = s.config.partial_rotary_factor;
  if (p && *p > 0.0f && *p < 1.0f) return {1000000.0f, *p};
  return {1000000.0f, std::nullopt};
}

Status rotate(Floats& x, std::uint64_t head_dim, std::uint64_t pos, const Rotary& r) {
  if (r.factor) return ops::rope_half_proportional(x, head_dim, pos, *r.factor, r.base);
  return ops::rope_half(x, head_dim, pos, r.base);
}

// Each mixer returns its output; the caller adds it to the residual stream.
Result<Floats> attention(const Session& s, DecodeState& st, const AttentionOp& op, std::uint64_t li,
                         View hn) {
  // q_dim is the query projection length divided by hidden_size. With h = 8, a query projection of
  // 64 values and 2 heads, q_dim is 8 and head_dim defaults to 4. A configured width of 4 is
  // accepted, while 6 is ignored because 6 * 2 ≠ 8.
  const ModelConfig& c = s.config;
  const std::uint64_t h = c.hidden_size;
  const std::uint64_t heads = c.num_attention_heads;
  const std::uint64_t n_kv = c.num_kv_heads;
  if (op.q_proj.len() % h != 0)
    return fail(ErrorKind::ShapeMismatch, "attn q proj weight not divisible by hidden_size");
  const std::uint64_t q_dim = op.q_proj.len() / h;
  if (heads == 0 || q_dim % heads != 0)
    return fail(ErrorKind::ShapeMismatch, "q_dim not divisible by num_attention_heads");

  // Full layers may use a wider head; the configured width counts only when it
  // agrees with the query projection.
  const std::optional<std::uint64_t> candidate =
      (op.kind == AttnKind::Full && c.global_head_dim) ? c.global_head_dim : c.head_dim;
  std::uint64_t head_dim = q_dim / heads;
  std::uint64_t product = 0;
  // mul_ok guards the product against overflow before it is compared.
  if (candidate && *candidate != 0 && mul_ok(*candidate, heads, product) && product == q_dim)
    head_dim = *candidate;

  if (op.o_proj.len() != h * q_dim)
    return fail(ErrorKind::ShapeMismatch, "attn output proj weight shape mismatch");

  VEMO_TRY(q, lin(op.q_proj, hn, q_dim, h));
  if (op.q_norm) {
    // q_norm must have head_dim entries and is applied before the rotary step.
    if (op.q_norm->size() != head_dim)
      return fail(ErrorKind::ShapeMismatch,
                  cat("q_norm len ", op.q_norm->size(), " != head_dim ", head_dim));
    VEMO_TRY(qn, ops::rms_norm(q, *op.q_norm, kEps));
    q = std::move(qn);
  }
  const Rotary rot = rotary_for(s, op.kind);
  VEMO_TRY_STATUS(rotate(q, head_dim, st.position, rot));

  // The layer whose cache is read; it is this layer unless the layer borrows another's cache.
  std::uint64_t source = li;
  // A layer with both k and v projections produces its own cache entries. Any other layer reads
  // the cache of the latest producer of the same attention kind.
  if (op.k_proj && op.v_proj) {
    if (op.k_proj->len() % h != 0 || op.v_proj->len() % h != 0)
      return fail(ErrorKind::ShapeMismatch, "attn kv proj weight not divisible by hidden_size");
    const std::uint64_t k_dim = op.k_proj->len() / h;
    const std::uint64_t v_dim = op.v_proj->len() / h;
    if (k_dim != n_kv * head_dim || v_dim != n_kv * head_dim)
      return fail(ErrorKind::ShapeMismatch,
                  cat("kv dims ", k_dim, "/", v_dim, " != n_kv*head_dim ", n_kv * head_dim));
    VEMO_TRY(k, lin(*op.k_proj, hn, k_dim, h));
    VEMO_TRY(v, lin(*op.v_proj, hn, v_dim, h));
    if (op.k_norm) {
      if (op.k_norm->size() != head_dim)
        return fail(ErrorKind::ShapeMismatch,
                    cat("k_norm len ", op.k_norm->size(), " != head_dim ", head_dim));
      VEMO_TRY(kn, ops::rms_norm(k, *op.k_norm, kEps));
      k = std::move(kn);
    }
    VEMO_TRY_STATUS(rotate(k, head_dim, st.position, rot));
    // Values: by their own weight, else to unit RMS per head on Gemma-4.
    if (op.v_norm) {
      if (op.v_norm->size() != head_dim)
        return fail(ErrorKind::ShapeMismatch,
                    cat("v_norm len ", op.v_norm->size(), " != head_dim ", head_dim));
      VEMO_TRY(vn, ops::rms_norm(v, *op.v_norm, kEps));
      v = std::move(vn);
    } else if (s.is_gemma4) {
      const Floats ones(head_dim, 1.0f);
      VEMO_TRY(vn, ops::rms_norm(v, ones, kEps));
      v = std::move(vn);
    }
    if (li >= st.k_cache.size() || li >= st.v_cache.size())
      return fail(ErrorKind::ShapeMismatch, "reference: state has too few cache entries");
    // Each step appends n_kv * head_dim values to each cache, one position after another.
    st.k_cache[li].insert(st.k_cache[li].end(), k.begin(), k.end());
    st.v_cache[li].insert(st.v_cache[li].end(), v.begin(), v.end());
    // Later consumer layers of this kind read from this layer's cache from now on.
    st.set_producer(op.kind, li);
  } else {
    const auto producer = st.producer(op.kind);
    // A consumer that comes before any producer of its kind fails as a format error.
    if (!producer)
      return fail(ErrorKind::Format, cat("KV-consumer layer ", li, " has no producer of kind ",
                                         attn_kind_str(op.kind)));
    source = *producer;
  }

  std::optional<std::uint64_t> window;
  // A window applies only to sliding layers with a nonzero width; otherwise the whole cache is
  // attended.
  if (op.kind == AttnKind::Sliding && c.sliding_window && *c.sliding_window != 0)
    window = c.sliding_window;
  VEMO_TRY(view,
           ops::kv_sliding_view(st.k_cache[source], st.v_cache[source], n_kv * head_dim, window));
  // Gemma-4 attends with scale 1 instead of 1/sqrt(head_dim).
  const float scale = s.is_gemma4 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(head_dim));
  VEMO_TRY(a, ops::attention_with_scale(q, view.first, view.second, heads, n_kv, head_dim, scale));
  return lin(op.o_proj, a, h, q_dim);
}

// ---- short convolution ----------------------------------------------------

Result<Floats> short_conv(const Session& s, DecodeState& st, const ShortConvOp& op,
                          std::uint64_t li, View hn) {
  const std::uint64_t h = s.config.hidden_size;
  VEMO_TRY(y, lin(op.in_proj, hn, 3 * h, h));
  // Blocks of y: B gates the input, C gates the convolution's output.
  Floats u(h), gated(h);
  // The first block multiplies the third block to form the convolution input; the second block
  // multiplies the convolution output below.
  for (std::uint64_t c = 0; c < h; ++c) u[c] = y[c] * y[2 * h + c];
  // ref_fresh_state gives only short-convolution and DeltaNet layers a conv state, so any other
  // layer here fails.
  if (li >= st.conv_state.size() || !st.conv_state[li])
    return fail(ErrorKind::ShapeMismatch, "missing conv state");
  VEMO_TRY(cv, ops::short_conv_step(u, op.kernel, *st.conv_state[li], h, op.kernel_len));
  for (std::uint64_t c = 0; c < h; ++c) gated[c] = y[h + c] * cv[c];
  return lin(op.out_proj, gated, h, h);
}

// ---- Gated DeltaNet -------------------------------------------------------

Result<Floats> gated_delta_net(const Session& s, DecodeState& st, const GatedDeltaNetOp& op,
                               std::uint64_t li, View hn) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t n_k = op.n_k_heads, n_v = op.n_v_heads, dk = op.dk, dv = op.dv;
  const std::uint64_t kd = n_k * dk, vd = n_v * dv;
  const std::uint64_t channels = 2 * kd + vd;

  // The first 2*kd + vd outputs are q, k and v for the convolution, and the last vd are the output
  // gate z. With n_k = n_v = 2 and dk = dv = 4, the projection gives 32 values: 24 channels, then
  // 8 for z.
  VEMO_TRY(y, lin(op.in_proj_qkvz, hn, 2 * (kd + vd), h));
  const Floats cin(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(channels));
  if (li >= st.conv_state.size() || !st.conv_state[li])
    return fail(ErrorKind::ShapeMismatch, "missing delta conv state");
  VEMO_TRY(cv, ops::short_conv_step(cin, op.conv1d, *st.conv_state[li], channels, op.kernel_len));
  for (float& u : cv) u = silu(u);

  // The first n_v outputs give beta, the next n_v the decay.
  VEMO_TRY(ba, lin(op.in_proj_ba, hn, 2 * n_v, h));
  if (op.a_log.size() < n_v || op.dt_bias.size() < n_v)
    return fail(ErrorKind::ShapeMismatch, "reference: A_log/dt_bias too short");
  Floats beta(n_v), g(n_v);
  for (std::uint64_t j = 0; j < n_v; ++j) {
    beta[j] = 1.0f / (1.0f + expf(-ba[j]));
    const float t = ba[n_v + j] + op.dt_bias[j];
    // Softplus, returning t itself above 20, where log(exp(t) + 1) would equal t at float
    // precision.
    const float sp = t > 20.0f ? t : logf(expf(t) + 1.0f);
    // The softplus is non-negative and exp(a_log) is positive, so the decay g lies in (0, 1].
    g[j] = expf(sp * (-expf(op.a_log[j])));
  }
  // Checked only after the projections; unequal head counts are not supported.
  if (n_k != n_v) return fail(ErrorKind::Unsupported, "DeltaNet GQA (n_v != n_k) not implemented");
  if (li >= st.delta_state.size() || !st.delta_state[li])
    return fail(ErrorKind::ShapeMismatch, "missing delta recurrent state");

  const View all(cv);
  ops::GatedDeltaArgs args;
  args.q = all.subspan(0, kd);
  args.k = all.subspan(kd, kd);
  args.v = all.subspan(2 * kd, vd);
  args.g = g;
  args.beta = beta;
  args.state = *st.delta_state[li];
  args.heads = n_v;
  args.dk = dk;
  args.dv = dv;
  VEMO_TRY(o_raw, ops::gated_delta_step(args));
  const Floats ones(dv, 1.0f);
  // A weightless RMS norm, using unit weights dv long.
  VEMO_TRY(o, ops::rms_norm(o_raw, ones, kEps));
  // The DeltaNet output is gated by SiLU of z.
  for (std::uint64_t j = 0; j < vd; ++j) o[j] = silu(y[channels + j]) * o[j];
  return lin(op.out_proj, o, h, vd);
}

// ---- feed-forward ---------------------------------------------------------

Result<Floats> dense_ffn(const Session& s, const DenseFfn& f, View x, std::uint64_t h) {
  if (f.gate.len() % h != 0)
    return fail(ErrorKind::ShapeMismatch, "dense gate len not divisible by hidden");
  // The intermediate size comes from the gate length; up must match it, and down must have the
  // same length as up.
  const std::uint64_t inter = f.gate.len() / h;
  if (inter == 0 || f.up.len() != inter * h || f.down.len() != f.up.len())
    return fail(ErrorKind::ShapeMismatch, "dense FFN weight shape mismatch");
  VEMO_TRY(g, lin(f.gate, x, inter, h));
  VEMO_TRY(u, lin(f.up, x, inter, h));
  // The family's use_gelu flag selects GEGLU over SwiGLU.
  VEMO_TRY(a, s.use_gelu ? ops::geglu(g, u) : ops::swiglu(g, u));
  return lin(f.down, a, h, inter);
}

Result<Floats> moe_ffn(const MoeFfn& f, View x, std::uint64_t h) {
  const std::uint64_t experts = f.experts.size();
  VEMO_TRY(logits, lin(f.router, x, experts, h));
  // The route holds the chosen expert indices and their weights, and an empty route returns a zero
  // vector.
  VEMO_TRY(route, ops::moe_topk_route(logits, f.top_k, f.use_sigmoid));
  Floats acc(h, 0.0f);
  for (std::size_t r = 0; r < route.first.size(); ++r) {
    const std::uint64_t e = route.first[r];
    const float w = route.second[r];
    if (e >= experts) return fail(ErrorKind::ShapeMismatch, "reference: expert index out of range");
    const ExpertWeights& ex = f.experts[e];
    if (ex.gate.len() % h != 0)
      return fail(ErrorKind::ShapeMismatch, "expert gate len not divisible by hidden");
    const std::uint64_t inter = ex.gate.len() / h;
    VEMO_TRY(g, lin(ex.gate, x, inter, h));
    VEMO_TRY(u, lin(ex.up, x, inter, h));
    // Experts gate with SiLU whatever the family's dense activation is.
    VEMO_TRY(a, ops::swiglu(g, u));
    VEMO_TRY(o, lin(ex.down, a, h, inter));
    // Expert outputs are summed in route order, each scaled by its routing weight.
    for (std::uint64_t j = 0; j < h; ++j) acc[j] = o[j] * w + acc[j];
  }
  return acc;
}

Result<Floats> ffn(const Session& s, const FfnWeights& f, View x, std::uint64_t h) {
  if (const auto* d = std::get_if<DenseFfn>(&f)) return dense_ffn(s, *d, x, h);
  return moe_ffn(std::get<MoeFfn>(f), x, h);
}

// ---- per-layer embeddings -------------------------------------------------

// [num_layers][d] inputs of one token, or none without a per-layer-embedding model.
Result<std::optional<Floats>> ple_inputs(const Session& s, std::uint32_t token, View x) {
  // Without a per-layer-embedding model the result is an empty optional, and apply_ple then does
  // nothing.
  if (!s.weights.ple_model) return std::optional<Floats>{};
  const PleModel& pm = *s.weights.ple_model;
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t packed = pm.d * s.weights.layers.size();
  if (packed == 0 || !pm.embed) return fail(ErrorKind::ShapeMismatch, "reference: empty PLE model");
  if (x.size() != h) return fail(ErrorKind::ShapeMismatch, "PLE embed sequence length mismatch");
  // The table has one row of d * layers values per token.
  const std::uint64_t rows = pm.embed->size() / packed;
  if (rows == 0) return fail(ErrorKind::ShapeMismatch, "PLE embed vocab is 0");

  // Token ids wrap, e.g. with 32 rows token 35 reads row 3.
  const std::uint64_t row = token % rows;
  const float table_scale = std::sqrt(static_cast<float>(pm.d));
  Floats e(packed);
  for (std::uint64_t j = 0; j < packed; ++j) e[j] = (*pm.embed)[row * packed + j] * table_scale;

  // The residual-stream embedding is projected to d * layers, scaled by 1/sqrt(h) and normalised.
  // It is then added to the table row scaled by sqrt(d).
  VEMO_TRY(p, lin(pm.proj, x, packed, h));
  const float proj_scale = 1.0f / std::sqrt(static_cast<float>(h));
  for (float& v : p) v = v * proj_scale;
  VEMO_TRY(n, ops::rms_norm(p, pm.proj_norm, kEps));
  Floats out(packed);
  for (std::uint64_t i = 0; i < packed; ++i) out[i] = (n[i] + e[i]) * kPleCombine;
  return std::optional<Floats>(std::move(out));
}

Status apply_ple(const Session& s, Floats& x, const LayerWeights& layer, std::uint64_t li,
                 const std::optional<Floats>& inputs) {
  // Skipped unless the inputs, this layer's weights and the model all exist.
  if (!inputs || !layer.ple || !s.weights.ple_model) return {};
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t d = s.weights.ple_model->d;
  if (inputs->size() < (li + 1) * d)
    return fail(ErrorKind::ShapeMismatch, "reference: PLE inputs too short");
  VEMO_TRY(g, lin(layer.ple->gate, x, d, h));
  Floats b(d);
  // Layer li's d-long slice of the inputs is multiplied by the GELU of the gate applied to the
  // current residual.
  for (std::uint64_t j = 0; j < d; ++j) b[j] = ops::gelu_pytorch_tanh(g[j]) * (*inputs)[li * d + j];
  VEMO_TRY(q, lin(layer.ple->proj, b, h, d));
  VEMO_TRY(n, layer_norm(s, q, layer.ple->post_norm));
  // Bounded by the shorter of the two lengths.
  for (std::size_t i = 0; i < x.size() && i < n.size(); ++i) x[i] = x[i] + n[i];
  return {};
}

}  // namespace

DecodeState ref_fresh_state(const Session& session) {
  DecodeState st;
  // Cache slots follow the configured layer count, while conv and delta slots follow the weight
  // layers. Layers of other kinds push nullopt, so slot i always belongs to layer i.
  st.k_cache.assign(session.config.num_layers, {});
  st.v_cache.assign(session.config.num_layers, {});
  const std::uint64_t h = session.config.hidden_size;
  for (const LayerWeights& layer : session.weights.layers) {
    std::optional<Floats> conv, delta;
    if (const auto* sc = std::get_if<ShortConvOp>(&layer.op)) {
      // The history holds kernel_len - 1 steps, e.g. kernel_len 4 with h = 8 gives 24 zeros;
      // kernel_len 0 gives an empty history.
      const std::uint64_t hist = sc->kernel_len == 0 ? 0 : sc->kernel_len - 1;
      conv = Floats(hist * h, 0.0f);
    } else if (const auto* dn = std::get_if<GatedDeltaNetOp>(&layer.op)) {
      const std::uint64_t hist = dn->kernel_len == 0 ? 0 : dn->kernel_len - 1;
      const std::uint64_t channels = 2 * dn->n_k_heads * dn->dk + dn->n_v_heads * dn->dv;
      conv = Floats(channels * hist, 0.0f);
      // One dk-by-dv state per value head, starting at zero.
      delta = Floats(dn->n_v_heads * dn->dk * dn->dv, 0.0f);
    }
    st.conv_state.push_back(std::move(conv));
    st.delta_state.push_back(std::move(delta));
  }
  st.position = 0;
  return st;
}

Result<std::vector<float>> ref_forward_step(const Session& session, DecodeState& state,
                                            std::uint32_t token) {
  const Session& s = session;
  const ModelConfig& c = s.config;
  const ModelWeights& w = s.weights;
  const std::uint64_t h = c.hidden_size;
  const std::uint64_t vocab = c.vocab_size;
  if (h == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  if (vocab == 0) return fail(ErrorKind::ShapeMismatch, "reference: vocab_size is 0");

  VEMO_TRY(table, values(w.embedding));
  std::uint64_t needed = 0;
  // The table must hold at least vocab * hidden values and be a multiple of hidden. Any extra rows
  // are never read, because the row wraps modulo vocab_size.
  if (!mul_ok(vocab, h, needed) || table.size() < needed || table.size() % h != 0)
    return fail(ErrorKind::ShapeMismatch, cat("embedding length ", table.size(),
                                              " not compatible with vocab=", vocab, " hidden=", h));
  const std::uint64_t row = token % vocab;
  Floats x(table.begin() + static_cast<std::ptrdiff_t>(row * h),
           table.begin() + static_cast<std::ptrdiff_t>(row * h + h));
  // The multiplication is skipped only when the scale is exactly 1.
  if (!(s.embed_scale == 1.0f)) {
    for (float& v : x) v = v * s.embed_scale;
  }

  // The per-layer inputs are built once per step from the scaled embedding, before any layer runs.
  VEMO_TRY(ple, ple_inputs(s, token, x));

  for (std::uint64_t li = 0; li < w.layers.size(); ++li) {
    const LayerWeights& layer = w.layers[li];
    VEMO_TRY(hn, layer_norm(s, x, layer.attn_norm));
    // Dispatches on the layer's mixer type, and a failing mixer ends the step with its error.
    Result<Floats> mixed = [&]() -> Result<Floats> {
      if (const auto* at = std::get_if<AttentionOp>(&layer.op))
        return attention(s, state, *at, li, hn);
      if (const auto* sc = std::get_if<ShortConvOp>(&layer.op))
        return short_conv(s, state, *sc, li, hn);
      return gated_delta_net(s, state, std::get<GatedDeltaNetOp>(layer.op), li, hn);
    }();
    if (!mixed) return std::unexpected(std::move(mixed.error()));
    VEMO_TRY_STATUS(add_residual(s, x, *mixed, layer.attn_post_norm));
    VEMO_TRY(fn, layer_norm(s, x, layer.ffn_norm));
    VEMO_TRY(f, ffn(s, layer.ffn, fn, h));
    VEMO_TRY_STATUS(add_residual(s, x, f, layer.ffn_post_norm));
    // Per-layer embeddings are added after the feed-forward residual.
    VEMO_TRY_STATUS(apply_ple(s, x, layer, li, ple));
  }

  // Reached only when every layer succeeded. Cache entries appended before a failing layer are not
  // removed.
  state.position += 1;
  VEMO_TRY(xf, layer_norm(s, x, w.final_norm));
  if (w.lm_head.len() % h != 0)
    return fail(ErrorKind::ShapeMismatch,
                cat("lm_head len ", w.lm_head.len(), " not divisible by hidden ", h));
  // The number of logits comes from the lm_head length, not from vocab_size.
  VEMO_TRY(logits, lin(w.lm_head, xf, w.lm_head.len() / h, h));
  if (s.logit_softcap && *s.logit_softcap > 0.0f) {
    const float cap = *s.logit_softcap;
    // tanh bounds each logit to (-cap, cap).
    for (float& l : logits) l = tanhf(l / cap) * cap;
  }
  return logits;
}

}  // namespace vemo::test
