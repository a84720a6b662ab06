// The one-token forward step: embedding row, every layer (mixer, feed-forward
// block, per-layer embedding), final norm, output head and soft cap.
#include <math.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "ops/attention.h"
#include "ops/norm.h"
#include "ops/parallel.h"
#include "ops/recurrent.h"
#include "session/forward_common.h"

namespace vemo {
namespace {
using session::detail::kEps;
}  // namespace

namespace session::detail {

// q_dim is the q projection length divided by hidden. head_dim is the configured candidate when
// candidate × heads equals q_dim, and q_dim / heads otherwise. Example: hidden 1024 and a q_proj
// length of 2097152 give q_dim 2048. With 16 heads, a configured 128 matches (128 × 16 = 2048); a
// configured 256 does not, so the fallback gives 128.
Result<AttnGeometry> attention_geometry(const Session& s, const AttentionOp& op) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t heads = s.config.num_attention_heads;
  if (op.q_proj.len() % h != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn q proj weight not divisible by hidden_size");
  }
  AttnGeometry g;
  g.q_dim = op.q_proj.len() / h;
  if (heads == 0 || g.q_dim % heads != 0) {
    return fail(ErrorKind::ShapeMismatch, "q_dim not divisible by num_attention_heads");
  }
  // Full layers prefer global_head_dim when the config has one; every other case uses head_dim,
  // which may be absent.
  const std::optional<std::uint64_t> candidate =
      op.kind == AttnKind::Full && s.config.global_head_dim ? s.config.global_head_dim
                                                             : s.config.head_dim;
  // An overflowing product is not q_dim: the fallback applies.
  std::uint64_t product = 0;
  if (candidate && *candidate != 0 && mul_ok(*candidate, heads, product) && product == g.q_dim) {
    g.head_dim = *candidate;
  } else {
    g.head_dim = g.q_dim / heads;
  }
  // h * q_dim is the length of q_proj, so it cannot overflow.
  if (op.o_proj.len() != h * g.q_dim) {
    return fail(ErrorKind::ShapeMismatch, "attn output proj weight shape mismatch");
  }
  return g;
}

// Outside Gemma-4, every layer uses the config's rope_theta with factor 1. In Gemma-4, sliding
// layers use base 10000 and full layers use base 1000000 with the configured partial factor. The
// third field is true only for a factor strictly between 0 and 1, so an absent or 1.0 factor
// rotates fully.
RopeChoice rope_choice(const Session& s, AttnKind kind) {
  if (!s.is_gemma4) return RopeChoice{s.config.rope_theta, 1.0f, false};
  switch (kind) {
    case AttnKind::Sliding: return RopeChoice{10000.0f, 1.0f, false};
    case AttnKind::Full: {
      const float f = s.config.partial_rotary_factor.value_or(1.0f);
      return RopeChoice{1000000.0f, f, f > 0.0f && f < 1.0f};
    }
  }
  // Reached only for a kind outside the two enumerators; it then gives a default RopeChoice.
  return RopeChoice{};
}

// Both k_proj and v_proj must be present, since they are dereferenced. Each must give num_kv_heads
// × head_dim outputs per hidden input. Example: hidden 1024, 4 kv heads and head_dim 128 give
// width 512, so each projection must be 524288 long.
Result<std::uint64_t> kv_width(const Session& s, const AttentionOp& op, std::uint64_t head_dim) {
  const std::uint64_t h = s.config.hidden_size;
  if (op.k_proj->len() % h != 0 || op.v_proj->len() % h != 0) {
    return fail(ErrorKind::ShapeMismatch, "attn kv proj weight not divisible by hidden_size");
  }
  const std::uint64_t k_dim = op.k_proj->len() / h;
  const std::uint64_t v_dim = op.v_proj->len() / h;
  std::uint64_t want = 0;
  if (!mul_ok(s.config.num_kv_heads, head_dim, want)) want = UINT64_MAX;  // matches no length
  if (k_dim != want || v_dim != want) {
    return fail(ErrorKind::ShapeMismatch,
                cat("kv dims ", k_dim, "/", v_dim, " != n_kv*head_dim ", want));
  }
  return want;
}

// With no weight the values are left as they are. A weight that is not exactly head_dim long fails
// with the name passed in, and otherwise the values are normalised in place.
Status norm_heads(std::vector<float>& x, const std::optional<std::vector<float>>& w,
                  std::uint64_t head_dim, std::string_view which) {
  if (!w) return {};
  if (w->size() != head_dim) {
    return fail(ErrorKind::ShapeMismatch,
                cat(which, " len ", w->size(), " != head_dim ", head_dim));
  }
  return ops::rms_norm_into(x, *w, kEps, x);
}

// One fused pass over the input is allowed only when all three projections exist and are plain
// products, the head is even and non-zero, every present norm is head_dim long and kv_width
// succeeds. When any condition fails, q is computed alone, and kv_products and norm_heads report
// the shape errors later.
bool qkv_shareable(const Session& s, const AttentionOp& op, std::uint64_t head_dim) {
  if (!op.k_proj || !op.v_proj || !plain_products(s, {&op.q_proj, &*op.k_proj, &*op.v_proj})) {
    return false;
  }
  const auto fits = [&](const std::optional<std::vector<float>>& w) {
    return !w || w->size() == head_dim;
  };
  // The rotation of q, between q's product and the others, needs an even head.
  const bool rotates = head_dim > 0 && head_dim % 2 == 0;
  // kv_width's result converts to bool here, so an error result counts as not shareable and is
  // discarded.
  return rotates && fits(op.q_norm) && fits(op.k_norm) && fits(op.v_norm) &&
         kv_width(s, op, head_dim);
}

// Returns true when k and v were filled in the same pass; attention_mixer passes this on to
// kv_products as done.
Result<bool> q_products(const Session& s, const AttentionOp& op, const AttnGeometry& geo,
                        std::span<const float> x, std::vector<float>& q, std::vector<float>& k,
                        std::vector<float>& v) {
  const std::uint64_t h = s.config.hidden_size;
  if (!qkv_shareable(s, op, geo.head_dim)) {
    VEMO_TRY_STATUS(wmm_into(s, op.q_proj, x, geo.q_dim, h, MatmulKind::Mixer, q));
    return false;
  }
  const std::uint64_t width = s.config.num_kv_heads * geo.head_dim;  // kv_width holds
  const WmmPart parts[3] = {
      {&op.q_proj, geo.q_dim, &q}, {&*op.k_proj, width, &k}, {&*op.v_proj, width, &v}};
  VEMO_TRY_STATUS(wmm_many_into(s, x, h, MatmulKind::Mixer, parts));
  return true;
}

// The width is validated and returned even when done is true. When done is false, k and v are
// computed here as two separate products.
Result<std::uint64_t> kv_products(const Session& s, const AttentionOp& op,
                                  std::uint64_t head_dim, std::span<const float> x, bool done,
                                  std::vector<float>& k, std::vector<float>& v) {
  const std::uint64_t h = s.config.hidden_size;
  VEMO_TRY(width, kv_width(s, op, head_dim));
  if (!done) {
    VEMO_TRY_STATUS(wmm_into(s, *op.k_proj, x, width, h, MatmulKind::Mixer, k));
    VEMO_TRY_STATUS(wmm_into(s, *op.v_proj, x, width, h, MatmulKind::Mixer, v));
  }
  return width;
}

// Gemma-4 uses no score scaling. Other families divide by the square root of the head size:
// head_dim 128 gives about 0.0884.
float attention_scale(const Session& s, std::uint64_t head_dim) {
  if (s.is_gemma4) return 1.0f;
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

// Only sliding layers with a configured non-zero window are limited. A full layer, an absent
// window or a window of 0 gives no window.
std::optional<std::uint64_t> attention_window(const Session& s, AttnKind kind) {
  if (kind == AttnKind::Sliding && s.config.sliding_window && *s.config.sliding_window != 0) {
    return s.config.sliding_window;
  }
  return std::nullopt;
}

// The table must hold at least vocab rows of h floats, in whole rows, so that embed_rows can index
// id % vocab without its own bounds check. Example: vocab 1000 and h 64 need a length of at least
// 64000 that is a multiple of 64.
Status check_embedding(const Session& s) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t vocab = s.config.vocab_size;
  const std::uint64_t len = s.weights.embedding.len();
  std::uint64_t want = 0;
  // A vocabulary of 0 rows has no row for any id.
  if (vocab == 0 || !mul_ok(vocab, h, want) || len < want || len % h != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("embedding length ", len, " not compatible with vocab=",
                                              vocab, " hidden=", h));
  }
  return {};
}

// Precondition: check_embedding has passed. Ids are reduced modulo the vocabulary, so with vocab
// 1000 the id 1005 reads row 5.
void embed_rows(const Session& s, std::span<const std::uint32_t> ids, std::vector<float>& out) {
  const std::uint64_t h = s.config.hidden_size;
  const float* table = s.weights.embedding.data->data();
  out.resize(ids.size() * h);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const float* row = table + (ids[t] % s.config.vocab_size) * h;
    std::copy(row, row + h, out.begin() + static_cast<std::ptrdiff_t>(t * h));
  }
  // Exactly 1.0 keeps the stored bits; anything else, NaN included, scales.
  if (!(s.embed_scale == 1.0f)) {
    for (float& v : out) v = v * s.embed_scale;
  }
}

// The final norm comes first. The row count is then taken from the lm_head length, not from
// vocab_size. A positive soft cap c maps each logit l to c × tanh(l / c): with c = 30, l = 60
// becomes about 28.9. A cap of 0, a negative cap or an absent cap leaves the logits unchanged.
Result<std::vector<float>> output_logits(const Session& s, std::span<const float> x_row) {
  const std::uint64_t h = s.config.hidden_size;
  VEMO_TRY(xf, s.norm(x_row, s.weights.final_norm));
  const std::uint64_t len = s.weights.lm_head.len();
  if (len % h != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("lm_head len ", len, " not divisible by hidden ", h));
  }
  VEMO_TRY(logits, s.wmm(s.weights.lm_head, xf, len / h, h, MatmulKind::LmHead));
  if (s.logit_softcap && *s.logit_softcap > 0.0f) {
    const float c = *s.logit_softcap;
    for (float& l : logits) l = tanhf(l / c) * c;
  }
  return logits;
}

}  // namespace session::detail

namespace {

using namespace session::detail;

// A division, not a multiplication by a reciprocal.
float silu(float u) { return u / (1.0f + expf(-u)); }

// q is projected, normed and rotated at the current position. A layer with its own k and v
// projections appends one row to its own cache and registers as the producer for its kind. A layer
// without them reads the cache of the producer registered for its kind, which must be an earlier
// layer in this step. The cached view, clipped to the window, feeds attention, and o_proj maps the
// result back to hidden.
Result<std::vector<float>> attention_mixer(const Session& s, DecodeState& st, std::uint64_t i,
                                           const AttentionOp& op, std::span<const float> hn) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t heads = s.config.num_attention_heads;
  const std::uint64_t n_kv = s.config.num_kv_heads;
  VEMO_TRY(geo, attention_geometry(s, op));
  const std::uint64_t hd = geo.head_dim;

  std::vector<float> qv, kv, vv;
  VEMO_TRY(shared, q_products(s, op, geo, hn, qv, kv, vv));
  VEMO_TRY_STATUS(norm_heads(qv, op.q_norm, hd, "q_norm"));
  const RopeChoice rope = rope_choice(s, op.kind);
  VEMO_TRY_STATUS(Session::apply_rope(qv, hd, st.position, rope.base, rope.partial()));

  // By default a layer reads its own cache.
  std::uint64_t source = i;
  if (op.k_proj && op.v_proj) {
    VEMO_TRY_STATUS(kv_products(s, op, hd, hn, shared, kv, vv));
    VEMO_TRY_STATUS(norm_heads(kv, op.k_norm, hd, "k_norm"));
    VEMO_TRY_STATUS(Session::apply_rope(kv, hd, st.position, rope.base, rope.partial()));
    // The cache keeps v after its optional norm, and k after its norm and rotation.
    VEMO_TRY(vn, s.apply_v_norm(std::move(vv), opt_span(op.v_norm), hd));
    st.k_cache[i].insert(st.k_cache[i].end(), kv.begin(), kv.end());
    st.v_cache[i].insert(st.v_cache[i].end(), vn.begin(), vn.end());
    st.set_producer(op.kind, i);
  } else {
    const auto producer = st.producer(op.kind);
    if (!producer) {
      return fail(ErrorKind::Format, cat("KV-consumer layer ", i, " has no producer of kind ",
                                         attn_kind_str(op.kind)));
    }
    source = *producer;
  }

  std::uint64_t width = 0;
  // Recomputed with an overflow check because consumer layers never reach kv_width.
  if (!mul_ok(n_kv, hd, width)) return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  VEMO_TRY(view, ops::kv_sliding_view(st.k_cache[source], st.v_cache[source], width,
                                      attention_window(s, op.kind)));
  VEMO_TRY(a, ops::attention_with_scale(qv, view.first, view.second, heads, n_kv, hd,
                                        attention_scale(s, hd)));
  return s.wmm(op.o_proj, a, h, geo.q_dim, MatmulKind::Mixer);
}

// A state entry of layer i, absent when the state has none for it.
std::vector<float>* state_entry(std::vector<std::optional<std::vector<float>>>& entries,
                                std::uint64_t i) {
  if (i >= entries.size() || !entries[i]) return nullptr;
  return &*entries[i];
}

// in_proj gives 3h values split into b, c and x. b × x passes through the convolution step with
// this layer's history, the result is gated by c, and out_proj maps it back. The state comes from
// fresh_decode_state, sized (kernel_len − 1) × h.
Result<std::vector<float>> short_conv_mixer(const Session& s, DecodeState& st, std::uint64_t i,
                                            const ShortConvOp& op, std::span<const float> hn) {
  const std::uint64_t h = s.config.hidden_size;
  VEMO_TRY(y, s.wmm(op.in_proj, hn, 3 * h, h, MatmulKind::Mixer));
  const float* b = y.data();
  const float* c = y.data() + h;
  const float* xin = y.data() + 2 * h;
  std::vector<float> u(h);
  for (std::uint64_t j = 0; j < h; ++j) u[j] = b[j] * xin[j];
  std::vector<float>* state = state_entry(st.conv_state, i);
  if (state == nullptr) return fail(ErrorKind::ShapeMismatch, "missing conv state");
  VEMO_TRY(cv, ops::short_conv_step(u, op.kernel, *state, h, op.kernel_len));
  for (std::uint64_t j = 0; j < h; ++j) cv[j] = c[j] * cv[j];
  return s.wmm(op.out_proj, cv, h, h, MatmulKind::Mixer);
}

Result<std::vector<float>> gated_delta_mixer(const Session& s, DecodeState& st, std::uint64_t i,
                                             const GatedDeltaNetOp& op,
                                             std::span<const float> hn) {
  const std::uint64_t h = s.config.hidden_size;
  const std::uint64_t n_k = op.n_k_heads, n_v = op.n_v_heads;
  const std::uint64_t kd = n_k * op.dk, vd = n_v * op.dv;
  // Of the 2(kd + vd) values, the first 2kd + vd are q, k and v, which go through the convolution.
  // The remaining vd are the z gate used at the end.
  VEMO_TRY(y, s.wmm(op.in_proj_qkvz, hn, 2 * (kd + vd), h, MatmulKind::Mixer));
  const std::uint64_t channels = 2 * kd + vd;
  std::vector<float>* conv = state_entry(st.conv_state, i);
  if (conv == nullptr) return fail(ErrorKind::ShapeMismatch, "missing delta conv state");
  VEMO_TRY(cv, ops::short_conv_step(std::span<const float>(y).first(channels), op.conv1d, *conv,
                                    channels, op.kernel_len));
  for (float& v : cv) v = silu(v);
  const std::span<const float> q(cv.data(), kd), k(cv.data() + kd, kd), v(cv.data() + 2 * kd, vd);

  VEMO_TRY(ba, s.wmm(op.in_proj_ba, hn, 2 * n_v, h, MatmulKind::Mixer));
  std::vector<float> beta(n_v), g(n_v);
  for (std::uint64_t j = 0; j < n_v; ++j) {
    // beta is a sigmoid. g is exp(−softplus(t) × exp(a_log)), which lies in (0, 1] for finite
    // inputs. Above 20, t stands in for softplus(t). Example: t = 0 and a_log = 0 give sp ≈ 0.693
    // and g = 0.5.
    beta[j] = 1.0f / (1.0f + expf(-ba[j]));
    const float t = ba[n_v + j] + op.dt_bias[j];
    const float sp = t > 20.0f ? t : logf(expf(t) + 1.0f);  // NaN takes the second form
    g[j] = expf(sp * -expf(op.a_log[j]));
  }
  if (n_k != n_v) {
    // Only equal key and value head counts are handled. The check comes after the ba product, so
    // that product has already run when this fails.
    return fail(ErrorKind::Unsupported, "DeltaNet GQA (n_v != n_k) not implemented");
  }
  std::vector<float>* delta = state_entry(st.delta_state, i);
  if (delta == nullptr) return fail(ErrorKind::ShapeMismatch, "missing delta recurrent state");
  const ops::GatedDeltaArgs args{
      .q = q, .k = k, .v = v, .g = g, .beta = beta, .state = *delta,
      .heads = n_v, .dk = op.dk, .dv = op.dv};
  VEMO_TRY(o, ops::gated_delta_step(args));
  // A unit weight makes this a plain RMS norm with no learned scale.
  const std::vector<float> unit(op.dv, 1.0f);
  VEMO_TRY(on, ops::rms_norm(o, unit, kEps));
  const float* z = y.data() + channels;
  for (std::uint64_t j = 0; j < on.size(); ++j) on[j] = silu(z[j]) * on[j];
  return s.wmm(op.out_proj, on, h, vd, MatmulKind::Mixer);
}

// The step itself, on the calling thread and its team.
Result<std::vector<float>> step(const Session& s, DecodeState& st, std::uint32_t token) {
  const auto& config = s.config;
  const auto& weights = s.weights;
  const std::uint64_t h = config.hidden_size;
  // Both checks run before the embedding, because embed_rows itself checks nothing.
  if (h == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
  VEMO_TRY_STATUS(check_embedding(s));
  // A state from fresh_decode_state of this session has one cache entry per layer.
  VEMO_CHECK(st.k_cache.size() == weights.layers.size() &&
             st.v_cache.size() == weights.layers.size());

  std::vector<float> x;
  const std::uint32_t ids[1] = {token};
  embed_rows(s, ids, x);
  // Per-layer embedding inputs are computed once per token from the scaled embedding row, and
  // apply_ple adds each layer's slice after that layer's feed-forward block.
  VEMO_TRY(ple, s.compute_ple_inputs(ids, x));

  for (std::uint64_t i = 0; i < weights.layers.size(); ++i) {
    const LayerWeights& layer = weights.layers[i];
    VEMO_TRY(hn, s.norm(x, layer.attn_norm));
    Result<std::vector<float>> mixed = std::visit(
        [&](const auto& op) -> Result<std::vector<float>> {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, AttentionOp>) {
            return attention_mixer(s, st, i, op, hn);
          } else if constexpr (std::is_same_v<Op, ShortConvOp>) {
            return short_conv_mixer(s, st, i, op, hn);
          } else {
            return gated_delta_mixer(s, st, i, op, hn);
          }
        },
        static_cast<const LayerOp::variant&>(layer.op));
    if (!mixed) return std::unexpected(std::move(mixed.error()));
    VEMO_TRY_STATUS(s.add_normed_residual(x, *mixed, opt_span(layer.attn_post_norm)));
    VEMO_TRY(hf, s.norm(x, layer.ffn_norm));
    VEMO_TRY(f, s.apply_ffn(layer.ffn, hf, h));
    VEMO_TRY_STATUS(s.add_normed_residual(x, f, opt_span(layer.ffn_post_norm)));
    VEMO_TRY_STATUS(s.apply_ple(x, layer, i, opt_span(ple), h));
  }

  // The position advances once per token, after every layer succeeds, so all layers rotate at the
  // same position within a step.
  st.position = st.position + 1;
  return output_logits(s, x);
}

}  // namespace

Result<std::vector<float>> Session::forward_step_with(DecodeState& st, std::uint32_t token) const {
  // A token's dozens of short loops, one after the other, on threads that
  // stay at hand between them.
  Result<std::vector<float>> logits;
  parallel::with_team_of([&] { logits = step(*this, st, token); });
  return logits;
}

// Works on the session's stored state. It fails when no state exists yet, which is the case before
// prefill or generate creates one.
Result<std::vector<float>> Session::forward_step(std::uint32_t token) {
  if (!decode_state) {
    return fail(ErrorKind::InvalidParam, "decode state missing; call generate/prefill first");
  }
  // The state is moved out and the optional emptied while the const step mutates it. It is put
  // back unconditionally, also when the step fails.
  DecodeState st = std::move(*decode_state);
  decode_state.reset();
  auto logits = forward_step_with(st, token);
  decode_state = std::move(st);
  return logits;
}

}  // namespace vemo
