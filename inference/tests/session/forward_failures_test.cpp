// Failures of the forward step: every check by kind and message, the first of
// two faults winning, and the state a failed step leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/hand_session.h"
#include "session/session.h"

namespace vemo {
namespace {

namespace hand = test::hand;

using hand::mat;
using hand::seeded;

const hand::Geometry kG;  // hidden 8, 2 heads of 8, 1 key/value head, vocabulary 4

// Layer 0: a Sliding producer; layer 1: a Full producer. Both well formed.
Session two_layers() {
  Session s = hand::bare_session(kG);
  hand::add_layer(s, hand::layer_shell(kG, 10, hand::attention_op(kG, AttnKind::Sliding, 20),
                                       hand::dense_ffn(kG, 30)));
  hand::add_layer(s, hand::layer_shell(kG, 40, hand::attention_op(kG, AttnKind::Full, 50),
                                       hand::dense_ffn(kG, 60)));
  return s;
}

AttentionOp& attn(Session& s, std::size_t i) {
  return std::get<AttentionOp>(s.weights.layers[i].op);
}

void set_layer1(Session& s, LayerOp op) {
  s.weights.layers[1].op = std::move(op);
}

struct Case {
  const char* label;
  std::function<void(Session&)> edit;
  std::function<void(DecodeState&)> edit_state;
  ErrorKind kind;
  std::string message;
  std::uint64_t rows0;     // rows layer 0 appended before the failure
  std::uint64_t position;  // 1 only for failures after the last layer
};

std::vector<Case> cases() {
  using K = ErrorKind;
  const auto none = [](DecodeState&) {};
  return {
      {"hidden 0, embedding unusable too", [](Session& s) { s.config.hidden_size = 0; }, none,
       K::ShapeMismatch, "hidden_size is 0", 0, 0},
      {"embedding short, layer 1 broken too",
       [](Session& s) {
         s.weights.embedding = mat(seeded(31, 1));
         attn(s, 1).q_proj = mat(seeded(17, 2));
       },
       none, K::ShapeMismatch, "embedding length 31 not compatible with vocab=4 hidden=8", 0, 0},
      {"embedding not whole rows", [](Session& s) { s.weights.embedding = mat(seeded(35, 1)); },
       none, K::ShapeMismatch, "embedding length 35 not compatible with vocab=4 hidden=8", 0, 0},
      {"vocabulary times hidden overflows",
       [](Session& s) { s.config.vocab_size = std::uint64_t{1} << 62; }, none, K::ShapeMismatch,
       "embedding length 32 not compatible with vocab=4611686018427387904 hidden=8", 0, 0},
      {"per-layer table shorter than a row",
       [](Session& s) {
         s.weights.ple_model = PleModel{std::make_shared<const std::vector<float>>(seeded(3, 3)),
                                        mat(seeded(4 * 8, 4)), hand::norm_weight(2, 5), 2};
       },
       none, K::ShapeMismatch, "PLE embed vocab is 0", 0, 0},
      {"q_proj not whole rows, o_proj wrong too",
       [](Session& s) {
         attn(s, 1).q_proj = mat(seeded(16 * 8 + 1, 6));
         attn(s, 1).o_proj = mat(seeded(5, 7));
       },
       none, K::ShapeMismatch, "attn q proj weight not divisible by hidden_size", 1, 0},
      {"no heads", [](Session& s) { s.config.num_attention_heads = 0; }, none, K::ShapeMismatch,
       "q_dim not divisible by num_attention_heads", 0, 0},
      {"q_dim not a multiple of heads, o_proj wrong too",
       [](Session& s) { attn(s, 1).q_proj = mat(seeded(3 * 8, 6)); }, none, K::ShapeMismatch,
       "q_dim not divisible by num_attention_heads", 1, 0},
      {"o_proj, q_norm wrong too",
       [](Session& s) {
         attn(s, 1).o_proj = mat(seeded(8 * 16 + 8, 7));
         attn(s, 1).q_norm = seeded(3, 8);
       },
       none, K::ShapeMismatch, "attn output proj weight shape mismatch", 1, 0},
      {"q_norm, k_proj not whole rows too",
       [](Session& s) {
         attn(s, 1).q_norm = seeded(3, 8);
         attn(s, 1).k_proj = mat(seeded(65, 9));
       },
       none, K::ShapeMismatch, "q_norm len 3 != head_dim 8", 1, 0},
      // Two heads of width 3 cannot be rotated; that comes before the key checks.
      {"query rotation, k_proj not whole rows too",
       [](Session& s) {
         attn(s, 1).q_proj = mat(seeded(6 * 8, 6));
         attn(s, 1).o_proj = mat(seeded(8 * 6, 7));
         attn(s, 1).k_proj = mat(seeded(65, 9));
       },
       none, K::ShapeMismatch, "rope_half head_dim must be positive even", 1, 0},
      {"k_proj not whole rows, kv dims wrong too",
       [](Session& s) { attn(s, 1).k_proj = mat(seeded(65, 9)); }, none, K::ShapeMismatch,
       "attn kv proj weight not divisible by hidden_size", 1, 0},
      {"v_proj not whole rows", [](Session& s) { attn(s, 1).v_proj = mat(seeded(63, 9)); }, none,
       K::ShapeMismatch, "attn kv proj weight not divisible by hidden_size", 1, 0},
      {"key width, k_norm wrong too",
       [](Session& s) {
         attn(s, 1).k_proj = mat(seeded(16 * 8, 9));
         attn(s, 1).k_norm = seeded(3, 10);
       },
       none, K::ShapeMismatch, "kv dims 16/8 != n_kv*head_dim 8", 1, 0},
      {"value width", [](Session& s) { attn(s, 1).v_proj = mat(seeded(4 * 8, 9)); }, none,
       K::ShapeMismatch, "kv dims 8/4 != n_kv*head_dim 8", 1, 0},
      {"k_norm", [](Session& s) { attn(s, 1).k_norm = seeded(4, 10); }, none, K::ShapeMismatch,
       "k_norm len 4 != head_dim 8", 1, 0},
      {"v_norm", [](Session& s) { attn(s, 1).v_norm = seeded(4, 10); }, none, K::ShapeMismatch,
       "v_norm len 4 != head_dim 8", 1, 0},
      {"first layer without keys", [](Session& s) { attn(s, 0).k_proj.reset(); }, none, K::Format,
       "KV-consumer layer 0 has no producer of kind Sliding", 0, 0},
      {"first layer without values, Full",
       [](Session& s) {
         attn(s, 0).v_proj.reset();
         attn(s, 0).kind = AttnKind::Full;
       },
       none, K::Format, "KV-consumer layer 0 has no producer of kind Full", 0, 0},
      {"consumer of a kind nobody produced", [](Session& s) { attn(s, 1).v_proj.reset(); }, none,
       K::Format, "KV-consumer layer 1 has no producer of kind Full", 1, 0},
      {"short convolution without its state",
       [](Session& s) { set_layer1(s, hand::short_conv_op(kG, 3, 70)); },
       [](DecodeState& st) { st.conv_state[1].reset(); }, K::ShapeMismatch, "missing conv state", 1,
       0},
      {"delta without conv state, heads unequal too",
       [](Session& s) { set_layer1(s, hand::delta_op(kG, 2, 1, 2, 2, 80)); },
       [](DecodeState& st) { st.conv_state[1].reset(); }, K::ShapeMismatch,
       "missing delta conv state", 1, 0},
      {"delta heads unequal, recurrent state missing too",
       [](Session& s) { set_layer1(s, hand::delta_op(kG, 2, 1, 2, 2, 80)); },
       [](DecodeState& st) { st.delta_state[1].reset(); }, K::Unsupported,
       "DeltaNet GQA (n_v != n_k) not implemented", 1, 0},
      {"delta without recurrent state",
       [](Session& s) { set_layer1(s, hand::delta_op(kG, 1, 1, 2, 2, 80)); },
       [](DecodeState& st) { st.delta_state[1].reset(); }, K::ShapeMismatch,
       "missing delta recurrent state", 1, 0},
      {"feed-forward block of layer 1",
       [](Session& s) { std::get<DenseFfn>(s.weights.layers[1].ffn).gate = mat(seeded(12, 11)); },
       none, K::ShapeMismatch, "dense gate len not divisible by hidden", 1, 0},
      {"final norm before the head test",
       [](Session& s) {
         s.weights.final_norm = seeded(3, 12);
         s.weights.lm_head = mat(seeded(33, 13));
       },
       none, K::ShapeMismatch, "rms_norm: x length must be multiple of weight len", 1, 1},
      {"output head", [](Session& s) { s.weights.lm_head = mat(seeded(33, 13)); }, none,
       K::ShapeMismatch, "lm_head len 33 not divisible by hidden 8", 1, 1},
  };
}

// The step's own checks and the errors it passes through, each on
// forward_step_with and on the state held by the session.
TEST(ForwardStepFailures, ByMessageInCheckOrder) {
  for (const Case& c : cases()) {
    Session s = two_layers();
    c.edit(s);
    DecodeState st = s.fresh_decode_state();
    c.edit_state(st);
    auto r = s.forward_step_with(st, 2);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().kind, c.kind) << c.label;
    EXPECT_EQ(r.error().message, c.message) << c.label;
    // The state is partly advanced: layers before the failing one appended rows;
    // the position moves only after the last layer.
    EXPECT_EQ(st.position, c.position) << c.label;
    EXPECT_EQ(st.k_cache[0].size(), c.rows0 * kG.kv_dim()) << c.label;
    EXPECT_EQ(st.v_cache[0].size(), c.rows0 * kG.kv_dim()) << c.label;
    EXPECT_EQ(st.producer(AttnKind::Sliding).has_value(), c.rows0 == 1) << c.label;

    DecodeState held = s.fresh_decode_state();
    c.edit_state(held);
    s.decode_state = std::move(held);
    auto again = s.forward_step(2);
    ASSERT_FALSE(again.has_value()) << c.label;
    EXPECT_EQ(again.error().message, c.message) << c.label;
    ASSERT_TRUE(s.decode_state.has_value()) << c.label << ": the state is put back";
    EXPECT_EQ(s.decode_state->position, c.position) << c.label;
    EXPECT_EQ(s.decode_state->k_cache[0].size(), c.rows0 * kG.kv_dim()) << c.label;
  }
}

// A step that fails inside a layer has timed the products that the layer ran
// before the failure: the q, k and v products that shared one pass of the
// pool (rotation of heads of width 3 fails after them), or the q product
// alone (a q_norm of the wrong length keeps k and v from sharing it).
TEST(ForwardStepFailures, ProductsBeforeTheFailureAreTimed) {
  struct Timed {
    const char* label;
    std::function<void(Session&)> edit;
    std::string message;
  };
  const Timed cases[] = {
      // Three key/value heads for two query heads pass the width checks, and
      // the attention after the shared products refuses them.
      {"after the shared q, k and v products",
       [](Session& s) {
         s.config.num_kv_heads = 3;
         attn(s, 0).k_proj = mat(seeded(3 * 8 * 8, 7));
         attn(s, 0).v_proj = mat(seeded(3 * 8 * 8, 8));
       },
       "attention invalid head configuration"},
      // An odd head cannot rotate: k and v wait until q has, as one by one.
      {"after the q product, at its rotation",
       [](Session& s) {
         attn(s, 0).q_proj = mat(seeded(6 * 8, 6));
         attn(s, 0).k_proj = mat(seeded(3 * 8, 7));
         attn(s, 0).v_proj = mat(seeded(3 * 8, 8));
         attn(s, 0).o_proj = mat(seeded(8 * 6, 9));
       },
       "rope_half head_dim must be positive even"},
      {"after the q product alone", [](Session& s) { attn(s, 0).q_norm = seeded(3, 8); },
       "q_norm len 3 != head_dim 8"},
  };
  for (const Timed& c : cases) {
    Session s = two_layers();
    c.edit(s);
    s.profiling = true;
    DecodeState st = s.fresh_decode_state();
    auto r = s.forward_step_with(st, 2);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().message, c.message) << c.label;
    EXPECT_GT(s.timings.mixer_matmul_ms, 0.0) << c.label;
    EXPECT_EQ(s.timings.ffn_matmul_ms, 0.0) << c.label;
    EXPECT_EQ(s.timings.head_matmul_ms, 0.0) << c.label;
  }
}

TEST(ForwardStepFailures, NoStateOutsideAGeneration) {
  Session s = two_layers();
  auto r = s.forward_step(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidParam);
  EXPECT_EQ(r.error().message, "decode state missing; call generate/prefill first");
  EXPECT_FALSE(s.decode_state.has_value());
}

// A successful step on the held state advances it in place; the session keeps it.
TEST(ForwardStepFailures, HeldStateAdvancesOnSuccess) {
  Session s = two_layers();
  s.decode_state = s.fresh_decode_state();
  DecodeState mirror = s.fresh_decode_state();
  for (std::uint32_t token : {1u, 3u}) {
    auto held = s.forward_step(token);
    auto direct = s.forward_step_with(mirror, token);
    ASSERT_TRUE(held.has_value()) << held.error().fmt();
    ASSERT_TRUE(direct.has_value()) << direct.error().fmt();
    EXPECT_EQ(hand::bits(*held), hand::bits(*direct));
  }
  ASSERT_TRUE(s.decode_state.has_value());
  EXPECT_EQ(s.decode_state->position, 2u);
  EXPECT_EQ(s.decode_state->k_cache, mirror.k_cache);
  EXPECT_EQ(s.decode_state->v_cache, mirror.v_cache);
  EXPECT_EQ(s.decode_state->k_cache[1].size(), 2 * kG.kv_dim());
}

}  // namespace
}  // namespace vemo
