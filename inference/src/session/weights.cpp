/*
 * Turns a loaded bundle into the immutable weight tree, then pushes that tree's matrices to the
 * device. materialize_with_config reads the configuration once into Settings and builds each layer
 * in order through layer_weights. For each layer it picks a token mixer from the layer's type text
 * and a dense or expert feed-forward block, then adds the model-level tensors. Every tensor is
 * fetched by trying a list of candidate names, and shapes are checked against the configured
 * width, so a mismatched bundle fails with a message instead of producing a tree. The KV priors
 * carry projections from one layer to the next, so layers must be built in ascending order.
 */
#include "session/weights.h"

#include <algorithm>
#include <utility>

#include "cuda_rt/cuda_rt.h"
#include "family/family.h"
#include "tensor_names/tensor_names.h"

namespace vemo {
namespace {

using Names = std::vector<std::string>;

// A loaded weight's values as an owned vector: a copy, since the request's
// array may be the bundle's own.
std::vector<float> to_vector(const SharedArray& data) {
  // A null array yields an empty vector rather than an error.
  return data ? std::vector<float>(*data) : std::vector<float>{};
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// a * b, or the largest value when it overflows; sizes compared against it are
// real array lengths, so an overflowed product never matches one.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return mul_ok(a, b, out) ? out : UINT64_MAX;
}

// Lookups over one bundle. Required lookups return their error; optional ones
// are the same calls with the error dropped by the caller.
struct Lookup {
  const Bundle& bundle;

  // Takes over the found tensor's array without copying it; a failed lookup passes its error
  // through unchanged.
  Result<MatWeight> mat(const Names& names) const {
    auto loaded = bundle.weight_loaded_any(names);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return MatWeight::from_loaded(std::move(*loaded));
  }

  // Unlike mat, this copies the values into an owned vector and drops any rotation seed.
  Result<std::vector<float>> vec(const Names& names) const {
    auto loaded = bundle.weight_loaded_any(names);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return to_vector(loaded->data);
  }

  template <class T>
  static std::optional<T> optional(Result<T>&& r) {
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

const Names kEmbeddingNames = {
    "token_embd.weight", "model.embed_tokens.weight", "model.language_model.embed_tokens.weight",
    "language_model.model.embed_tokens.weight", "model.model.embed_tokens.weight"};
// Besides the dedicated head names, this list also holds the embedding names, so an untied model
// whose bundle has no separate head can still resolve its head from the embedding tensor.
const Names kOutputHeadNames = {"output.weight",
                                "lm_head.weight",
                                "model.embed_tokens.weight",
                                "model.language_model.embed_tokens.weight",
                                "language_model.model.embed_tokens.weight",
                                "model.model.embed_tokens.weight"};
const Names kPleTableNames = {"model.embed_tokens_per_layer.weight",
                              "model.language_model.embed_tokens_per_layer.weight",
                              "language_model.model.embed_tokens_per_layer.weight"};
const Names kPleProjNames = {"model.per_layer_model_projection.weight",
                             "model.language_model.per_layer_model_projection.weight",
                             "language_model.model.per_layer_model_projection.weight"};
const Names kPleProjNormNames = {"model.per_layer_projection_norm.weight",
                                 "model.language_model.per_layer_projection_norm.weight",
                                 "language_model.model.per_layer_projection_norm.weight"};
const Names kFinalNormNames = {"output_norm.weight", "model.norm.weight",
                               "model.language_model.norm.weight",
                               "language_model.model.norm.weight", "model.model.norm.weight"};
const Names kProjectorNames = {"mm_projector.weight",
                               "vision_projector.weight",
                               "multi_modal_projector.linear.weight",
                               "multi_modal_projector.weight",
                               "model.visual.merger.mlp.0.weight",
                               "visual.merger.mlp.0.weight",
                               "model.mm_projector.weight",
                               "vision_tower.projector.weight"};
const Names kActionHeadNames = {"action_head.weight", "action_out.weight",
                                "model.action_head.weight", "model.action_out_proj.weight",
                                "policy.action_out.weight"};

// Settings read once from the configuration.
struct Settings {
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t num_experts = 0;
  std::uint64_t top_k = 1;
  bool use_sigmoid = false;
  std::uint64_t conv_l = 3;
  bool kv_sharing = false;
  std::uint64_t first_shared = 0;

  // Missing or zero counts map to usable defaults: experts-per-token absent or zero gives 1; the
  // cache length gives 3 when absent and 1 when zero; sigmoid routing is chosen whenever layer
  // types are listed at all. Example: 30 layers with 10 KV-shared layers give first_shared 20,
  // while a shared count of 30 or more gives first_shared 0, which makes every layer a consumer.
  explicit Settings(const ModelConfig& c)
      : hidden(c.hidden_size),
        heads(c.num_attention_heads),
        num_experts(c.num_experts.value_or(0)),
        top_k(c.num_experts_per_tok ? (*c.num_experts_per_tok == 0 ? 1 : *c.num_experts_per_tok)
                                    : 1),
        use_sigmoid(c.layer_types.has_value()),
        conv_l(c.conv_l_cache ? (*c.conv_l_cache == 0 ? 1 : *c.conv_l_cache) : 3),
        kv_sharing(c.num_kv_shared_layers && *c.num_kv_shared_layers != 0),
        first_shared(c.num_kv_shared_layers && *c.num_kv_shared_layers < c.num_layers
                         ? c.num_layers - *c.num_kv_shared_layers
                         : 0) {}

  // Consumer layers load no key or value projections of their own; layers from first_shared to the
  // end qualify only while sharing is on.
  bool kv_consumer(std::uint64_t i) const { return kv_sharing && i >= first_shared; }
};

// The most recent key and value projections that a lookup returned; a layer
// without its own falls back to them.
struct KvPriors {
  std::optional<MatWeight> k;
  std::optional<MatWeight> v;
};

// A found projection also becomes the new prior for later layers. A missing one falls back to the
// prior, whose copy shares the same array. The error arises only when no earlier layer supplied
// one, and it carries the lookup's own error text.
Result<MatWeight> kv_projection(const Lookup& look, const Names& names,
                                std::optional<MatWeight>& prior, std::uint64_t i,
                                std::string_view which) {
  auto found = look.mat(names);
  if (found) {
    prior = *found;
    return std::move(*found);
  }
  if (prior) return *prior;
  return fail(ErrorKind::Format, cat("missing ", which, " for layer ", i,
                                     " and no prior KV to share (", found.error().fmt(), ")"));
}

// When the configuration gives two different head dims, the head width decides first. With 8
// heads, head_dim 256 and global_head_dim 512, a q_dim of 4096 gives width 512 and Full, while
// 2048 gives 256 and Sliding. Any other width, or a missing setting, leaves the choice to whether
// the type text contains "sliding".
AttnKind attention_kind(const ModelConfig& config, const Settings& s, std::uint64_t q_dim,
                        std::string_view type) {
  const std::uint64_t head_dim = config.head_dim.value_or(0);
  const std::uint64_t global_head_dim = config.global_head_dim.value_or(0);
  if (s.heads != 0 && head_dim != 0 && global_head_dim != 0 && head_dim != global_head_dim &&
      q_dim % s.heads == 0) {
    const std::uint64_t w = q_dim / s.heads;
    if (w == global_head_dim) return AttnKind::Full;
    if (w == head_dim) return AttnKind::Sliding;
  }
  return contains(type, "sliding") ? AttnKind::Sliding : AttnKind::Full;
}

Result<AttentionOp> attention_mixer(const Lookup& look, const ModelConfig& config,
                                    const Settings& s, std::uint64_t i, std::string_view type,
                                    KvPriors& priors) {
  using namespace tensor_names;
  AttentionOp op;
  // Consumer layers leave k_proj and v_proj absent and do not touch the priors, so the next
  // non-consumer layer can still fall back to the last projection loaded.
  if (!s.kv_consumer(i)) {
    VEMO_TRY(k, kv_projection(look, attn_k_names(i), priors.k, i, "k_proj"));
    op.k_proj = std::move(k);
    VEMO_TRY(v, kv_projection(look, attn_v_names(i), priors.v, i, "v_proj"));
    op.v_proj = std::move(v);
  }
  VEMO_TRY(q, look.mat(attn_q_names(i)));
  // hidden is nonzero here, since materialize_with_config refuses a zero width whenever any layer
  // is built.
  if (q.len() % s.hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " q_proj len ", q.len(),
                                              " not divisible by hidden ", s.hidden));
  }
  // q_dim is the projection's output row count; attention_kind uses it to infer the head width.
  const std::uint64_t q_dim = q.len() / s.hidden;
  op.q_proj = std::move(q);
  VEMO_TRY(o, look.mat(attn_o_names(i)));
  op.o_proj = std::move(o);
  // The three per-head norms are optional, and each is kept or dropped independently.
  op.q_norm = Lookup::optional(look.vec(attn_q_norm_names(i)));
  op.k_norm = Lookup::optional(look.vec(attn_k_norm_names(i)));
  op.v_norm = Lookup::optional(look.vec(attn_v_norm_names(i)));
  op.kind = attention_kind(config, s, q_dim, type);
  return op;
}

Result<ShortConvOp> short_conv_mixer(const Lookup& look, const Settings& s, std::uint64_t i) {
  using namespace tensor_names;
  VEMO_TRY(in_proj, look.mat(conv_in_proj_names(i)));
  VEMO_TRY(out_proj, look.mat(conv_out_proj_names(i)));
  VEMO_TRY(kernel, look.mat(conv_kernel_names(i)));
  const std::uint64_t n = kernel.len();
  if (n % s.hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " conv kernel len ", n,
                                              " not divisible by hidden ", s.hidden));
  }
  // Any kernel passing the divisibility test has n equal to hidden times n / hidden. The next
  // check therefore fails only for an empty kernel, where kernel_len falls back to conv_l and
  // hidden*conv_l is nonzero. Example: hidden 1024 and n 3072 give kernel_len 3.
  const std::uint64_t kernel_len = n < s.hidden ? s.conv_l : n / s.hidden;
  if (n != mul_sat(s.hidden, kernel_len)) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " conv kernel len ", n,
                                              " != hidden*kernel ", s.hidden, "*", kernel_len));
  }
  // in_proj must hold three hidden-by-hidden blocks; a saturated product never equals a real
  // length, so an overflowing width fails here.
  if (in_proj.len() != mul_sat(mul_sat(3, s.hidden), s.hidden)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("layer ", i, " conv in_proj len ", in_proj.len(), " != 3*hidden*hidden"));
  }
  if (out_proj.len() != mul_sat(s.hidden, s.hidden)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("layer ", i, " conv out_proj len ", out_proj.len(), " != hidden*hidden"));
  }
  ShortConvOp op;
  op.in_proj = std::move(in_proj);
  op.out_proj = std::move(out_proj);
  // The kernel is copied into an owned host vector; upload_weights sends only matrices to the
  // device.
  op.kernel = std::vector<float>(*kernel.data);
  op.kernel_len = kernel_len;
  return op;
}

Result<GatedDeltaNetOp> gated_delta_mixer(const Lookup& look, const Settings& s,
                                          std::uint64_t i) {
  using namespace tensor_names;
  VEMO_TRY(qkvz, look.mat(linear_in_proj_qkvz_names(i)));
  VEMO_TRY(ba, look.mat(linear_in_proj_ba_names(i)));
  VEMO_TRY(conv1d, look.mat(linear_conv1d_names(i)));
  VEMO_TRY(out_proj, look.mat(linear_out_proj_names(i)));
  VEMO_TRY(a_log, look.vec(linear_a_log_names(i)));
  VEMO_TRY(dt_bias, look.vec(linear_dt_bias_names(i)));

  // The head count comes from the length of A_log, which dt_bias must match; zero heads is refused
  // before value_dim is divided by it.
  const std::uint64_t n_v = a_log.size();
  if (n_v == 0 || dt_bias.size() != n_v) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " A_log/dt_bias head mismatch"));
  }
  if (ba.len() % s.hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "linear in_proj_ba not divisible by hidden");
  }
  // in_proj_ba holds one b row and one a row per head, so its output width must be twice the head
  // count.
  const std::uint64_t ba_out = ba.len() / s.hidden;
  if (ba_out != mul_sat(2, n_v)) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " in_proj_ba out ", ba_out,
                                              " != 2*n_v_heads ", mul_sat(2, n_v)));
  }
  if (qkvz.len() % s.hidden != 0) {
    return fail(ErrorKind::ShapeMismatch, "linear in_proj_qkvz not divisible by hidden");
  }
  const std::uint64_t qkvz_out = qkvz.len() / s.hidden;
  if (qkvz_out % 4 != 0) {
    return fail(ErrorKind::ShapeMismatch,
                cat("layer ", i, " qkvz out ", qkvz_out, " not divisible by 4"));
  }
  // Example: hidden 2048 and an in_proj_qkvz of 2048*8192 values give qkvz_out 8192 and value_dim
  // 2048; with 16 heads, dk is 128.
  const std::uint64_t value_dim = qkvz_out / 4;
  if (value_dim % n_v != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " cannot infer DeltaNet head dims"));
  }
  // An empty fused projection leaves no channels to convolve (and nothing to
  // divide the convolution weights by).
  if (qkvz_out == 0) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " linear in_proj_qkvz is empty"));
  }
  // Because qkvz_out is a multiple of 4, this equals three times value_dim: the q, k and v parts,
  // leaving out z. With value_dim 2048, conv_dim is 6144, and a conv1d of 24576 values gives
  // kernel_len 4.
  const std::uint64_t conv_dim = qkvz_out / 2 + qkvz_out / 4;
  if (conv1d.len() % conv_dim != 0) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " conv1d len ", conv1d.len(),
                                              " not divisible by conv_dim ", conv_dim));
  }
  const std::uint64_t kernel_len = conv1d.len() / conv_dim;
  if (out_proj.len() != mul_sat(value_dim, s.hidden)) {
    return fail(ErrorKind::ShapeMismatch, cat("layer ", i, " linear out_proj len ",
                                              out_proj.len(), " != hidden*value_dim"));
  }
  GatedDeltaNetOp op;
  op.in_proj_qkvz = std::move(qkvz);
  op.in_proj_ba = std::move(ba);
  op.conv1d = std::vector<float>(*conv1d.data);
  op.out_proj = std::move(out_proj);
  op.a_log = std::move(a_log);
  op.dt_bias = std::move(dt_bias);
  op.kernel_len = kernel_len;
  // Key heads and value heads are taken to be equal in number, and so are their widths.
  op.n_k_heads = n_v;
  op.n_v_heads = n_v;
  op.dk = value_dim / n_v;
  op.dv = op.dk;
  return op;
}

Result<FfnWeights> feed_forward(const Lookup& look, const Settings& s, std::uint64_t i) {
  using namespace tensor_names;
  // The expert path needs both a nonzero expert count and a router tensor. Without a router, the
  // layer falls through to the dense tensors, which are then required.
  if (s.num_experts != 0) {
    if (auto router = look.mat(moe_router_names(i))) {
      if (router->len() != mul_sat(s.num_experts, s.hidden)) {
        return fail(ErrorKind::ShapeMismatch,
                    cat("layer ", i, " MoE router len ", router->len(), " != num_experts*hidden ",
                        s.num_experts, "*", s.hidden));
      }
      MoeFfn moe;
      moe.router = std::move(*router);
      // Every expert needs tensors of its own: a count beyond the bundle's
      // tensors fails at a missing expert, so the list never outgrows them.
      moe.experts.reserve(std::min<std::uint64_t>(s.num_experts, look.bundle.tensors.size()));
      // Each expert's gate, up and down matrices are required; one missing tensor fails the whole
      // layer.
      for (std::uint64_t e = 0; e < s.num_experts; ++e) {
        VEMO_TRY(gate, look.mat(moe_expert_gate_names(i, e)));
        VEMO_TRY(up, look.mat(moe_expert_up_names(i, e)));
        VEMO_TRY(down, look.mat(moe_expert_down_names(i, e)));
        moe.experts.push_back(ExpertWeights{std::move(gate), std::move(up), std::move(down)});
      }
      moe.top_k = s.top_k;
      moe.use_sigmoid = s.use_sigmoid;
      return FfnWeights(std::move(moe));
    }
  }
  VEMO_TRY(gate, look.mat(ffn_gate_names(i)));
  VEMO_TRY(up, look.mat(ffn_up_names(i)));
  VEMO_TRY(down, look.mat(ffn_down_names(i)));
  return FfnWeights(DenseFfn{std::move(gate), std::move(up), std::move(down)});
}

Result<LayerWeights> layer_weights(const Lookup& look, const ModelConfig& config,
                                   const Settings& s, std::uint64_t i, KvPriors& priors) {
  using namespace tensor_names;
  VEMO_TRY(attn_norm, look.vec(attn_norm_names(i)));
  auto pre_ffn = Lookup::optional(look.vec(with_layer_suffix(i, "pre_feedforward_layernorm.weight")));
  std::optional<std::vector<float>> attn_post_norm;
  // The post-attention norm is looked up only when a pre-feedforward norm exists. That norm then
  // serves as ffn_norm, and the ordinary feed-forward norm is not required.
  if (pre_ffn) attn_post_norm = Lookup::optional(look.vec(attn_post_norm_names(i)));
  auto ffn_post_norm = Lookup::optional(look.vec(ffn_post_norm_names(i)));
  std::vector<float> ffn_norm;
  if (pre_ffn) {
    ffn_norm = std::move(*pre_ffn);
  } else {
    VEMO_TRY(found, look.vec(ffn_norm_names(i)));
    ffn_norm = std::move(found);
  }

  const std::string type = session::layer_type_str(config, i);
  std::optional<LayerOp> op;
  // The tests run in this order, so a type text containing both "conv" and "delta" builds a short
  // convolution. Any text matching neither test, including the default, builds attention.
  if (contains(type, "conv")) {
    VEMO_TRY(conv, short_conv_mixer(look, s, i));
    op.emplace(std::move(conv));
  } else if (contains(type, "linear_attention") || contains(type, "delta")) {
    VEMO_TRY(delta, gated_delta_mixer(look, s, i));
    op.emplace(std::move(delta));
  } else {
    VEMO_TRY(attn, attention_mixer(look, config, s, i, type, priors));
    op.emplace(std::move(attn));
  }

  VEMO_TRY(ffn, feed_forward(look, s, i));

  // Per-layer PLE tensors are kept only when all three resolve; a partial set is dropped here, and
  // ple_model decides later whether that is an error.
  auto gate = look.mat(layer_ple_gate_names(i));
  auto proj = look.mat(layer_ple_proj_names(i));
  auto post_norm = look.vec(layer_ple_post_norm_names(i));
  std::optional<LayerPle> ple;
  if (gate && proj && post_norm) {
    ple = LayerPle{std::move(*gate), std::move(*proj), std::move(*post_norm)};
  }

  // Each of the three mixer branches above sets op before it is read here.
  return LayerWeights{std::move(attn_norm), std::move(ffn_norm), std::move(attn_post_norm),
                      std::move(ffn_post_norm), std::move(ple),  std::move(*op),
                      std::move(ffn)};
}

Result<std::optional<PleModel>> ple_model(const Lookup& look, const ModelConfig& config,
                                          const std::vector<LayerWeights>& layers) {
  // The table is fetched raw because only its array is kept; any rotation seed on it is dropped.
  auto table = look.bundle.weight_loaded_any(kPleTableNames);
  auto proj = look.mat(kPleProjNames);
  auto proj_norm = look.vec(kPleProjNormNames);
  // If any of the three model-level tensors is missing, the model has no PLE. The result is then
  // empty rather than an error, even when layers carry PLE tensors of their own.
  if (!table || !proj || !proj_norm) return std::optional<PleModel>{};

  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t d = proj_norm->size();
  if (d == 0) return fail(ErrorKind::ShapeMismatch, "PLE projection norm dim is 0");
  SharedArray embed = std::move(table->data);
  // Example: 35 layers with d 256 give packed 8960; the table must then hold whole 8960-wide rows,
  // and the projection must hold 8960*hidden values. A zero layer count makes packed 0 and fails.
  const std::uint64_t packed = mul_sat(config.num_layers, d);
  if (packed == 0 || embed->size() % packed != 0 || proj->len() != mul_sat(packed, hidden)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("PLE shapes: embed ", embed->size(), " proj ", proj->len(),
                    " expected packed=", packed, " hidden=", hidden));
  }
  const std::uint64_t per_layer = mul_sat(d, hidden);
  // Once the model-level tensors are present, every layer must carry complete PLE weights of the
  // right size: gate and proj d*hidden each, post_norm hidden.
  for (std::uint64_t j = 0; j < layers.size(); ++j) {
    const auto& ple = layers[j].ple;
    if (!ple) {
      return fail(ErrorKind::Format,
                  cat("PLE model tensors present but layer ", j, " missing gate/proj/norm"));
    }
    if (ple->gate.len() != per_layer || ple->proj.len() != per_layer) {
      return fail(ErrorKind::ShapeMismatch, cat("layer ", j, " PLE gate/proj shape mismatch (d=",
                                                d, ", hidden=", hidden, ")"));
    }
    if (ple->post_norm.size() != hidden) {
      return fail(ErrorKind::ShapeMismatch, cat("layer ", j, " PLE post_norm len ",
                                                ple->post_norm.size(), " != hidden ", hidden));
    }
  }
  return std::optional<PleModel>(
      PleModel{std::move(embed), std::move(*proj), std::move(*proj_norm), d});
}

bool head_is_tied(std::string_view model_id, const ModelConfig& config) {
  // The head is tied when the configuration says so or the model id matches a substring rule; the
  // last rule excludes ids that also contain the longer substring.
  return config.tie_word_embeddings.value_or(false) || contains(model_id, "gemma-4") ||
         (contains(model_id, "qwen3") && !contains(model_id, "qwen3.5"));
}

}  // namespace

MatWeight MatWeight::from_loaded(LoadedWeight&& w) {
  // Copies the rotation seed and moves the array, which leaves w.data null.
  return MatWeight{w.rotation, std::move(w.data)};
}

std::string_view attn_kind_str(AttnKind kind) {
  switch (kind) {
    case AttnKind::Sliding:
      return "Sliding";
    case AttnKind::Full:
      return "Full";
  }
  // Reached only for a value outside the enumerators, which maps to "Full".
  return "Full";
}

namespace session {

std::string layer_type_str(const ModelConfig& config, std::uint64_t i) {
  // The default type text contains neither "conv" nor "delta", so layer_weights builds attention
  // for such layers.
  if (!config.layer_types || i >= config.layer_types->size()) return "full_attention";
  return family::ascii_lower((*config.layer_types)[i]);
}

Result<ModelWeights> materialize_with_config(const Bundle& bundle, std::string_view model_id,
                                             const ModelConfig& config) {
  const Settings s(config);
  const Lookup look{bundle};
  // Refused before any length test divides by the width.
  if (s.hidden == 0 && config.num_layers != 0) {
    return fail(ErrorKind::ShapeMismatch,
                cat("hidden_size is 0 but num_layers is ", config.num_layers));
  }
  ModelWeights weights;
  // Every layer needs an input norm of its own: a count beyond the bundle's
  // tensors fails at a missing norm, so the list never outgrows them.
  weights.layers.reserve(std::min<std::uint64_t>(config.num_layers, bundle.tensors.size()));
  // The priors live for the whole loop, so key and value projections flow forward from earlier
  // layers.
  KvPriors priors;
  for (std::uint64_t i = 0; i < config.num_layers; ++i) {
    VEMO_TRY(layer, layer_weights(look, config, s, i, priors));
    weights.layers.push_back(std::move(layer));
  }

  // Layers are built before the embedding, so a layer error is reported even when the embedding is
  // also missing.
  VEMO_TRY(embedding, bundle.weight_loaded_any(kEmbeddingNames));
  weights.embedding = MatWeight::from_loaded(std::move(embedding));
  if (head_is_tied(model_id, config)) {
    // Copying the MatWeight shares the embedding's array, so the head holds no second copy on the
    // host.
    weights.lm_head = weights.embedding;
  } else {
    VEMO_TRY(head, bundle.weight_loaded_any(kOutputHeadNames));
    weights.lm_head = MatWeight::from_loaded(std::move(head));
  }
  // Runs after the layer loop because it validates each built layer's PLE weights.
  VEMO_TRY(ple, ple_model(look, config, weights.layers));
  weights.ple_model = std::move(ple);
  VEMO_TRY(final_norm, bundle.weight_loaded_any(kFinalNormNames));
  weights.final_norm = to_vector(final_norm.data);
  weights.projector = Lookup::optional(look.mat(kProjectorNames));
  weights.action_head = Lookup::optional(look.mat(kActionHeadNames));
  return weights;
}

Status upload_weights(const CudaContext& cuda, const ModelWeights& weights) {
  auto up = [&](const SharedArray& data) -> Status {
    // Null arrays are skipped rather than uploaded.
    if (!data) return {};
    return cuda.upload(std::span<const float>(*data));
  };
  auto up_mat = [&](const MatWeight& m) { return up(m.data); };

  VEMO_TRY_STATUS(up_mat(weights.embedding));
  VEMO_TRY_STATUS(up_mat(weights.lm_head));
  // Optional model-level matrices are uploaded only when present; the PLE projection norm and all
  // norm vectors stay on the host.
  if (weights.projector) VEMO_TRY_STATUS(up_mat(*weights.projector));
  if (weights.action_head) VEMO_TRY_STATUS(up_mat(*weights.action_head));
  if (weights.ple_model) {
    VEMO_TRY_STATUS(up(weights.ple_model->embed));
    VEMO_TRY_STATUS(up_mat(weights.ple_model->proj));
  }
  for (const auto& layer : weights.layers) {
    // Only each mixer's matrices go up; conv kernels, conv1d weights, A_log, dt_bias and attention
    // norms remain host vectors. A consumer layer's absent k/v are skipped, while a layer that
    // reused a prior passes that shared array to upload again.
    if (const auto* a = std::get_if<LayerOp::Attention>(&layer.op)) {
      VEMO_TRY_STATUS(up_mat(a->q_proj));
      if (a->k_proj) VEMO_TRY_STATUS(up_mat(*a->k_proj));
      if (a->v_proj) VEMO_TRY_STATUS(up_mat(*a->v_proj));
      VEMO_TRY_STATUS(up_mat(a->o_proj));
    } else if (const auto* c = std::get_if<LayerOp::ShortConv>(&layer.op)) {
      VEMO_TRY_STATUS(up_mat(c->in_proj));
      VEMO_TRY_STATUS(up_mat(c->out_proj));
    } else if (const auto* g = std::get_if<LayerOp::GatedDeltaNet>(&layer.op)) {
      VEMO_TRY_STATUS(up_mat(g->in_proj_qkvz));
      VEMO_TRY_STATUS(up_mat(g->in_proj_ba));
      VEMO_TRY_STATUS(up_mat(g->out_proj));
    }
    if (layer.ple) {
      VEMO_TRY_STATUS(up_mat(layer.ple->gate));
      VEMO_TRY_STATUS(up_mat(layer.ple->proj));
    }
    // The router goes first, then expert matrices in expert order.
    if (const auto* moe = std::get_if<FfnWeights::Moe>(&layer.ffn)) {
      VEMO_TRY_STATUS(up_mat(moe->router));
      for (const auto& e : moe->experts) {
        VEMO_TRY_STATUS(up_mat(e.gate));
        VEMO_TRY_STATUS(up_mat(e.up));
        VEMO_TRY_STATUS(up_mat(e.down));
      }
    } else if (const auto* dense = std::get_if<FfnWeights::Dense>(&layer.ffn)) {
      VEMO_TRY_STATUS(up_mat(dense->gate));
      VEMO_TRY_STATUS(up_mat(dense->up));
      VEMO_TRY_STATUS(up_mat(dense->down));
    }
  }
  return {};
}

}  // namespace session
}  // namespace vemo
