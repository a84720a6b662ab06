// What the one-token step and the batched prefill share: the checks and sizes
// of an attention layer, the rotary choice per family and layer kind, the
// embedding-table test, the attention scale and the logit soft cap. Both paths
// call these so that they cannot drift apart.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace vemo::session::detail {

// The epsilon of every RMS norm the models use.
inline constexpr float kEps = 1e-6f;

// Session::wmm writing into `out`, resized to rows * out_f values and
// overwritten: the same dispatch, errors and timings, for callers that reuse
// their buffers across layers. On failure `out` holds no meaningful values.
Status wmm_into(const Session& s, const MatWeight& w, std::span<const float> x,
                std::uint64_t out_f, std::uint64_t in_f, MatmulKind kind,
                std::vector<float>& out);

// One product of wmm_many_into: `w` times the shared input into `out`
// (resized to rows * out_f values).
struct WmmPart {
  const MatWeight* w;
  std::uint64_t out_f;
  std::vector<float>* out;
};

// True when every matrix takes the plain processor product (no rotation, no
// GPU), which lets products of one input share a pass of the worker pool.
bool plain_products(const Session& s, std::initializer_list<const MatWeight*> ws);

// wmm_into of each part over one input in one pass of the pool, for plain
// processor products only (see plain_products): the same values and errors in
// the same order, the time added once for the lot.
Status wmm_many_into(const Session& s, std::span<const float> x, std::uint64_t in_f,
                     MatmulKind kind, std::span<const WmmPart> parts);

// Session::norm writing into `out` (resized to x's length).
Status norm_into(const Session& s, std::span<const float> x, std::span<const float> w,
                 std::vector<float>& out);

// Session::apply_v_norm on the values in place.
Status v_norm_in_place(const Session& s, std::span<float> v, OptSpan weight,
                       std::uint64_t head_dim);

// Buffers of a dense feed-forward block, kept by callers that run many.
struct FfnScratch {
  std::vector<float> gate, up;
};

// The gated activation (GEGLU with use_gelu, else SwiGLU) of x times gate and
// x times up into scratch.gate, for plain processor products only (see
// plain_products): the values and timings of two wmm_into calls and the
// activation. Errors: ShapeMismatch.
Status wmm_gated_into(const Session& s, const MatWeight& gate, const MatWeight& up,
                      std::span<const float> x, std::uint64_t out_f, std::uint64_t in_f,
                      FfnScratch& scratch);

// Session::apply_ffn for a dense block, writing into `out` (rows * hidden).
Status dense_ffn_into(const Session& s, const DenseFfn& ffn, std::span<const float> x,
                      std::uint64_t hidden, FfnScratch& scratch, std::vector<float>& out);

struct AttnGeometry {
  std::uint64_t q_dim = 0;     // query width, heads * head_dim
  std::uint64_t head_dim = 0;
};

// q_proj length, head count and o_proj length checks, and the head-size rule:
// the configured size (global_head_dim on a Full layer when set) when it times
// the head count is q_dim, else q_dim / heads.
// Errors: ShapeMismatch.
Result<AttnGeometry> attention_geometry(const Session& s, const AttentionOp& op);

struct RopeChoice {
  float base = 10000.0f;
  float factor = 1.0f;
  bool proportional = false;

  std::optional<float> partial() const {
    return proportional ? std::optional<float>(factor) : std::nullopt;
  }
};

// Gemma-4 rotates Sliding layers fully at 10000 and Full layers at 1e6, only the
// leading fraction when 0 < partial_rotary_factor < 1; other families use
// rope_theta and the full rotation.
RopeChoice rope_choice(const Session& s, AttnKind kind);

// k_proj / v_proj widths of a producer layer; both must be n_kv * head_dim.
// Errors: ShapeMismatch.
Result<std::uint64_t> kv_width(const Session& s, const AttentionOp& op, std::uint64_t head_dim);

// The per-head norm of queries or keys, always the plain form; `which`
// ("q_norm", "k_norm") names the weight in the length error.
// Errors: ShapeMismatch.
Status norm_heads(std::vector<float>& x, const std::optional<std::vector<float>>& w,
                  std::uint64_t head_dim, std::string_view which);

// True when a producer layer's q, k and v products may share one pass of the
// pool: all three plain processor products, and every check that the one-by-
// one order runs between them (the head norms' lengths, the rotation's even
// head, kv_width) holds.
bool qkv_shareable(const Session& s, const AttentionOp& op, std::uint64_t head_dim);

// The first products of an attention layer over x: q's, and k's and v's with
// it in the same pass of the pool when qkv_shareable holds (then true), so
// that kv_products has nothing left to do. Errors: the products'.
Result<bool> q_products(const Session& s, const AttentionOp& op, const AttnGeometry& geo,
                        std::span<const float> x, std::vector<float>& q, std::vector<float>& k,
                        std::vector<float>& v);

// A producer's k and v products over x, unless q_products took them (`done`),
// after the kv_width check: its width. Errors: ShapeMismatch, the products'.
Result<std::uint64_t> kv_products(const Session& s, const AttentionOp& op,
                                  std::uint64_t head_dim, std::span<const float> x, bool done,
                                  std::vector<float>& k, std::vector<float>& v);

// Gemma-4 scores are unscaled; others use 1/sqrt(head_dim) in single precision.
float attention_scale(const Session& s, std::uint64_t head_dim);

// The sliding window of a layer, when it has one.
std::optional<std::uint64_t> attention_window(const Session& s, AttnKind kind);

// The embedding table must hold whole rows for every id below vocab_size.
// Errors: ShapeMismatch.
Status check_embedding(const Session& s);

// Copies the embedding rows of `ids` (each id modulo vocab_size) into out,
// scaled by embed_scale unless it is exactly 1.0.
void embed_rows(const Session& s, std::span<const std::uint32_t> ids, std::vector<float>& out);

// Final norm of one row, the output head and the soft cap.
// Errors: ShapeMismatch and the product's.
Result<std::vector<float>> output_logits(const Session& s, std::span<const float> x_row);

}  // namespace vemo::session::detail
