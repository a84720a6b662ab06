// The weight tree a Session computes with: built once per load from a bundle by
// materialize_with_config, never changed afterwards, read without locks.
// Matrices hold their values in shared arrays so a tied head or a reused key/value
// projection costs no second copy, in memory or on the device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/config.h"
#include "error/error.h"

namespace vemo {

class CudaContext;

// A reference-counted, read-only array of values; released with its last holder.
using SharedArray = std::shared_ptr<const std::vector<float>>;

struct MatWeight {
  // Present: `data` is still under the blocked Hadamard rotation with this seed.
  // Never present for a matrix taken from a bundle.
  std::optional<std::uint64_t> rotation;
  SharedArray data;  // [out_f][in_f], row-major

  // Takes over the loaded array: the values are never copied.
  static MatWeight from_loaded(LoadedWeight&& w);

  std::size_t len() const { return data ? data->size() : 0; }
};

enum class AttnKind : std::uint8_t { Sliding = 0, Full = 1 };

// "Sliding" or "Full".
std::string_view attn_kind_str(AttnKind kind);

struct AttentionOp {
  MatWeight q_proj;                 // [q_dim][hidden]
  std::optional<MatWeight> k_proj;  // [kv_dim][hidden]; absent exactly on KV-consumer layers
  std::optional<MatWeight> v_proj;  // [kv_dim][hidden]; absent exactly on KV-consumer layers
  MatWeight o_proj;                 // [hidden][q_dim]
  std::optional<std::vector<float>> q_norm;  // [head_dim]
  std::optional<std::vector<float>> k_norm;  // [head_dim]
  std::optional<std::vector<float>> v_norm;  // [head_dim]
  AttnKind kind = AttnKind::Full;
};

struct ShortConvOp {
  MatWeight in_proj;          // [3*hidden][hidden]
  MatWeight out_proj;         // [hidden][hidden]
  std::vector<float> kernel;  // [hidden][kernel_len]
  std::uint64_t kernel_len = 0;
};

struct GatedDeltaNetOp {
  MatWeight in_proj_qkvz;     // [4*value_dim][hidden]: q, k, v, z parts
  MatWeight in_proj_ba;       // [2*n_v_heads][hidden]: b then a
  std::vector<float> conv1d;  // [3*value_dim][kernel_len]
  MatWeight out_proj;         // [hidden][value_dim]
  std::vector<float> a_log;   // [n_v_heads]
  std::vector<float> dt_bias; // [n_v_heads]
  std::uint64_t kernel_len = 0;
  std::uint64_t n_k_heads = 0;  // equal to n_v_heads
  std::uint64_t n_v_heads = 0;
  std::uint64_t dk = 0;  // value_dim / n_v_heads
  std::uint64_t dv = 0;  // equal to dk
};

// The token mixer of a layer: a variant read as LayerOp::Attention and so on
// (std::get_if / std::visit work on it directly).
struct LayerOp : std::variant<AttentionOp, ShortConvOp, GatedDeltaNetOp> {
  using Attention = AttentionOp;
  using ShortConv = ShortConvOp;
  using GatedDeltaNet = GatedDeltaNetOp;
  using variant::variant;
};

struct DenseFfn {
  MatWeight gate;  // [intermediate][hidden]
  MatWeight up;    // [intermediate][hidden]
  MatWeight down;  // [hidden][intermediate]
};

struct ExpertWeights {
  MatWeight gate;  // [expert_intermediate][hidden]
  MatWeight up;    // [expert_intermediate][hidden]
  MatWeight down;  // [hidden][expert_intermediate]
};

struct MoeFfn {
  MatWeight router;                    // [num_experts][hidden]
  std::vector<ExpertWeights> experts;  // in expert order
  std::uint64_t top_k = 1;
  bool use_sigmoid = false;  // routing scores: sigmoid when true, softmax otherwise
};

// The feed-forward block of a layer: FfnWeights::Dense or FfnWeights::Moe.
struct FfnWeights : std::variant<DenseFfn, MoeFfn> {
  using Dense = DenseFfn;
  using Moe = MoeFfn;
  using variant::variant;
};

struct LayerPle {
  MatWeight gate;                // [d][hidden]
  MatWeight proj;                // [hidden][d]
  std::vector<float> post_norm;  // [hidden]
};

struct PleModel {
  SharedArray embed;               // [rows][num_layers*d], one d-wide slice per layer
  MatWeight proj;                  // [num_layers*d][hidden]
  std::vector<float> proj_norm;    // [d]
  std::uint64_t d = 0;             // never 0
};

struct LayerWeights {
  std::vector<float> attn_norm;                     // [hidden]
  std::vector<float> ffn_norm;                      // [hidden]
  std::optional<std::vector<float>> attn_post_norm; // [hidden]
  std::optional<std::vector<float>> ffn_post_norm;  // [hidden]
  std::optional<LayerPle> ple;
  LayerOp op;
  FfnWeights ffn;
};

struct ModelWeights {
  MatWeight embedding;                 // [vocab][hidden]
  std::vector<LayerWeights> layers;    // num_layers entries, in layer order
  std::vector<float> final_norm;       // [hidden]
  MatWeight lm_head;                   // [vocab][hidden]; shares `embedding` when tied
  std::optional<MatWeight> projector;  // loaded and uploaded; nothing reads it
  std::optional<MatWeight> action_head;
  std::optional<PleModel> ple_model;
};

namespace session {

// The type text of layer i: layer_types[i] with A-Z lowered, or "full_attention"
// when the list is absent or too short.
std::string layer_type_str(const ModelConfig& config, std::uint64_t i);

// Builds the weight tree from the bundle under the effective configuration. The
// model id matters only to the tied-head rule. The first failure ends the call and
// releases everything built so far.
Result<ModelWeights> materialize_with_config(const Bundle& bundle, std::string_view model_id,
                                             const ModelConfig& config);

// Hands every matrix of the tree to the device, in a fixed order (model-level
// matrices, then layer by layer); vectors stay on the host. Stops at the first error.
Status upload_weights(const CudaContext& cuda, const ModelWeights& weights);

}  // namespace session

}  // namespace vemo
