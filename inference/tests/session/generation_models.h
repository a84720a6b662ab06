// Helpers of the generation and batched-prefill tests: a model whose logits
// are chosen exactly, and edits of a built session's weight tree that
// make the two prefill forms tell themselves apart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "session/forward_fixtures.h"
#include "session/hand_session.h"
#include "session/session.h"
#include "session/tiny_bundles.h"

namespace vemo::test {

using Ids = std::vector<std::uint32_t>;

// n small values that differ from one another (a fixed pattern, not random).
inline std::vector<float> pattern(std::uint64_t n, float scale = 0.05f) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i)
    v[i] = scale * static_cast<float>(int((i * 7 + 3) % 11) - 5);
  return v;
}

inline bool attention_dense_only(const ForwardFixture& f) {
  for (const std::string& l : f.layout) {
    if (l.rfind("conv", 0) == 0 || l.rfind("delta", 0) == 0 || l.find("+moe") != std::string::npos)
      return false;
  }
  return true;
}

// ---- a model whose logits are chosen --------------------------------------

// Hidden width of the chosen-logits model; token t belongs to class t mod 16.
constexpr std::uint64_t kChosenWidth = 16;

// No layers, neutral family (model id "lfm/lfm2-1.2b"). The embedding row of
// token t is 2^12 at index t mod 16 and 0 elsewhere; its mean square 2^20
// swallows the norm's epsilon, so the final norm (weights 1) gives exactly 4
// at that index, and the logit of token j is 4 * lm_head[j][t mod 16].
// after[c][j] is the logit of token j after a token of class c (stored as a
// quarter of it); classes without a row give logits 0. A special value (NaN,
// infinity) in a row of class c also reaches the other classes' logits (0 * inf).
inline TinyBundle chosen_logits_bundle(std::uint64_t vocab,
                                       const std::vector<std::vector<float>>& after) {
  const std::uint64_t h = kChosenWidth;
  TinyBundle b;
  b.model = {{"hidden_size", h},    {"num_layers", 0},         {"num_attention_heads", 2},
             {"num_kv_heads", 1},   {"intermediate_size", 16}, {"vocab_size", vocab},
             {"context_length", 64}};
  std::vector<float> embed(vocab * h, 0.0f), head(vocab * h, 0.0f);
  for (std::uint64_t t = 0; t < vocab; ++t) embed[t * h + t % h] = 4096.0f;
  for (std::uint64_t c = 0; c < after.size() && c < h; ++c) {
    for (std::uint64_t j = 0; j < vocab && j < after[c].size(); ++j)
      head[j * h + c] = after[c][j] / 4.0f;
  }
  b.tensors["token_embd.weight"] = embed;
  b.tensors["output.weight"] = head;
  b.tensors["output_norm.weight"] = std::vector<float>(h, 1.0f);
  return b;
}

inline const char* kChosenId = "lfm/lfm2-1.2b";

// ---- the half-width consumer ------------------------------------------------

// Edits a session built from attention_fixture() (layers S, F, S, F<; four
// heads, two key/value heads of width 8): the consumer layer 3 gets a query
// projection twice as wide, so its head width is 16 and it reads layer 1's
// cache in rows of 32 values, two of the rows layer 1 writes. The one-token
// step views that cache through kv_sliding_view, which refuses a cache with an
// odd number of layer 1 rows ("sliding kv view shape"); the multi-row
// attention of the batched prefill rounds the row count down and never
// fails. So every per-token step that leaves an odd row count fails, and a
// batched prefill of any length succeeds. The output head becomes all zeros:
// every arg-max is token 0, a stop id only without a tokenizer.
inline void make_half_width_consumer(Session& s) {
  const std::uint64_t h = s.config.hidden_size;
  auto& op = std::get<AttentionOp>(s.weights.layers.at(3).op);
  const std::uint64_t q_dim = 2 * op.q_proj.len() / h;
  op.q_proj = hand::mat(pattern(q_dim * h));
  op.o_proj = hand::mat(pattern(h * q_dim));
  op.q_norm.reset();
  s.weights.lm_head = hand::mat(std::vector<float>(s.weights.lm_head.len(), 0.0f));
}

// Layer 2 of the attention fixture (a Sliding producer nobody reads) made into
// a short-convolution layer, a Gated DeltaNet layer, or given a mixture of experts.
enum class OtherKind { ShortConv, GatedDeltaNet, Moe };

inline void replace_layer_2(Session& s, OtherKind kind) {
  const std::uint64_t h = s.config.hidden_size;
  LayerWeights& layer = s.weights.layers.at(2);
  switch (kind) {
    case OtherKind::ShortConv:
      layer.op = ShortConvOp{hand::mat(pattern(3 * h * h)), hand::mat(pattern(h * h)),
                             pattern(h * 3, 0.2f), 3};
      break;
    case OtherKind::GatedDeltaNet: {
      GatedDeltaNetOp d;
      d.n_k_heads = d.n_v_heads = 1;
      d.dk = d.dv = 4;
      d.kernel_len = 2;
      d.in_proj_qkvz = hand::mat(pattern(16 * h));
      d.in_proj_ba = hand::mat(pattern(2 * h));
      d.conv1d = pattern(12 * 2, 0.2f);
      d.out_proj = hand::mat(pattern(h * 4));
      d.a_log = {0.1f};
      d.dt_bias = {0.2f};
      layer.op = std::move(d);
      break;
    }
    case OtherKind::Moe: {
      MoeFfn moe;
      moe.router = hand::mat(pattern(2 * h));
      for (int e = 0; e < 2; ++e) {
        moe.experts.push_back(ExpertWeights{hand::mat(pattern(8 * h)), hand::mat(pattern(8 * h)),
                                            hand::mat(pattern(h * 8))});
      }
      moe.top_k = 1;
      layer.ffn = std::move(moe);
      break;
    }
  }
}

inline std::string kind_name(OtherKind k) {
  switch (k) {
    case OtherKind::ShortConv: return "ShortConv";
    case OtherKind::GatedDeltaNet: return "GatedDeltaNet";
    case OtherKind::Moe: return "Moe";
  }
  return "?";
}

}  // namespace vemo::test
