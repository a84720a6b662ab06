// The batched prefill: the same bits as one forward step per prompt token, its
// own checks in their order, the rotary embedding over rows, and the soft cap
// of the one row that reaches the output head.
#include <gtest/gtest.h>
#include <math.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ops/norm.h"
#include "session/generation_models.h"

namespace vemo {
namespace {

using test::Ids;
using test::hand::bits;

// n prompt ids taken in turn from the forward-step tokens, which lie within
// and beyond every fixture's vocabulary (up to the largest 32-bit id).
Ids prompt_of(std::size_t n) {
  const Ids& base = test::forward_tokens();
  Ids ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(base[(i * 3 + i / base.size()) % base.size()]);
  return ids;
}

void expect_same_state(const DecodeState& batched, const DecodeState& stepped) {
  EXPECT_EQ(batched.position, stepped.position);
  EXPECT_EQ(batched.kv_producer, stepped.kv_producer);
  ASSERT_EQ(batched.k_cache.size(), stepped.k_cache.size());
  ASSERT_EQ(batched.v_cache.size(), stepped.v_cache.size());
  for (std::size_t i = 0; i < batched.k_cache.size(); ++i) {
    EXPECT_EQ(bits(batched.k_cache[i]), bits(stepped.k_cache[i])) << "k_cache of layer " << i;
  }
  for (std::size_t i = 0; i < batched.v_cache.size(); ++i) {
    EXPECT_EQ(bits(batched.v_cache[i]), bits(stepped.v_cache[i])) << "v_cache of layer " << i;
  }
  ASSERT_EQ(batched.conv_state.size(), stepped.conv_state.size());
  for (std::size_t i = 0; i < batched.conv_state.size(); ++i) {
    EXPECT_EQ(batched.conv_state[i].has_value(), stepped.conv_state[i].has_value()) << i;
    EXPECT_EQ(batched.delta_state[i].has_value(), stepped.delta_state[i].has_value()) << i;
  }
}

// The strongest check of the batched form: on every model it may run, over
// prompts shorter and longer than the sliding windows (2 and 3), its last-row
// logits and the whole decode state equal those of one step per token.
TEST(BatchedPrefill, EqualsOneForwardStepPerTokenBitForBit) {
  const test::LoadRecordGuard guard;
  std::vector<std::string> covered;
  for (const test::ForwardFixture& f : test::forward_fixtures()) {
    if (!test::attention_dense_only(f)) continue;
    covered.push_back(f.name);
    auto s = test::build_session(f.bundle, f.model_id);
    ASSERT_TRUE(s.has_value()) << f.name << ": " << s.error().fmt();
    for (const bool scalar : {true, false}) {
      const test::hand::ScalarKernels kernels(scalar);
      for (const std::size_t n : {2u, 3u, 5u, 17u}) {
        SCOPED_TRACE(f.name + (scalar ? " scalar" : " default kernels") + ", " + std::to_string(n) +
                     " ids");
        const Ids ids = prompt_of(n);
        s->decode_state = s->fresh_decode_state();
        auto batched = s->batched_prefill(ids);
        ASSERT_TRUE(batched.has_value()) << batched.error().fmt();
        ASSERT_TRUE(s->decode_state.has_value());
        const DecodeState after_batch = std::move(*s->decode_state);
        s->decode_state.reset();

        DecodeState stepped = s->fresh_decode_state();
        Result<std::vector<float>> logits = std::vector<float>{};
        for (const std::uint32_t id : ids) {
          logits = s->forward_step_with(stepped, id);
          ASSERT_TRUE(logits.has_value()) << logits.error().fmt();
        }
        EXPECT_EQ(batched->size(), s->weights.lm_head.len() / s->config.hidden_size);
        EXPECT_EQ(bits(*batched), bits(*logits));
        EXPECT_EQ(after_batch.position, n);
        expect_same_state(after_batch, stepped);
      }
    }
  }
  // Plain and sliding attention with shared keys and values, the Gemma-4 flags
  // (proportional rotation, soft cap, per-layer embeddings), the (1 + w) norms.
  EXPECT_EQ(covered, (std::vector<std::string>{"Attention", "Gemma4", "Gemma3", "PleGemma3n"}));
}

// ---- failures -------------------------------------------------------------

struct FailCase {
  const char* label;
  // Faults a bundle can carry are written into it. The others are put into
  // the built session: materialisation refuses a q_proj of partial rows and a
  // hidden size of 0 with layers, and this model's output head is its
  // embedding (a head of partial rows needs an untied model).
  std::function<void(test::TinyBundle&)> bundle_edit;
  std::function<void(Session&)> session_edit;
  ErrorKind kind;
  std::string message;
  // The output head is tested after the layers and after the position moved on.
  std::uint64_t position_after = 0;
};

const std::string L0 = "model.layers.0.self_attn.";
const std::string L1 = "model.layers.1.self_attn.";

std::function<void(test::TinyBundle&)> resize(
    std::vector<std::pair<std::string, std::uint64_t>> t) {
  return [t](test::TinyBundle& b) {
    for (const auto& [name, n] : t) b.tensors[name] = test::pattern(n);
  };
}

AttentionOp& attn(Session& s, std::size_t i) {
  return std::get<AttentionOp>(s.weights.layers.at(i).op);
}

// Failures of the batched prefill, one check each, then
// pairs of faults where the earlier test must win. The base model is the
// attention fixture: hidden 16, 4 heads of width 8, 2 key/value heads,
// vocabulary 7 over an 8-row embedding that is also the output head.
TEST(BatchedPrefill, FailuresInTheOrderOfTheirTests) {
  const test::LoadRecordGuard guard;
  const auto SM = ErrorKind::ShapeMismatch;
  const std::vector<FailCase> cases = {
      {"hidden size 0", nullptr, [](Session& s) { s.config.hidden_size = 0; }, SM,
       "hidden_size is 0"},
      {"embedding one row short of the vocabulary", resize({{"model.embed_tokens.weight", 6 * 16}}),
       nullptr, SM, "embedding length 96 not compatible with vocab=7 hidden=16"},
      {"embedding not whole rows", resize({{"model.embed_tokens.weight", 8 * 16 + 1}}), nullptr, SM,
       "embedding length 129 not compatible with vocab=7 hidden=16"},
      {"q_proj not whole rows", nullptr,
       [](Session& s) { attn(s, 0).q_proj = test::hand::mat(test::pattern(32 * 16 + 8)); }, SM,
       "attn q proj weight not divisible by hidden_size"},
      {"no heads", [](test::TinyBundle& b) { b.model["num_attention_heads"] = 0; }, nullptr, SM,
       "q_dim not divisible by num_attention_heads"},
      {"q_dim not a multiple of the heads", resize({{L0 + "q_proj.weight", 6 * 16}}), nullptr, SM,
       "q_dim not divisible by num_attention_heads"},
      {"o_proj of the wrong length", resize({{L0 + "o_proj.weight", 16 * 31}}), nullptr, SM,
       "attn output proj weight shape mismatch"},
      {"q_norm not one head wide", resize({{L0 + "q_norm.weight", 4}}), nullptr, SM,
       "q_norm len 4 != head_dim 8"},
      {"Sliding consumer before any producer",
       [](test::TinyBundle& b) { b.model["num_kv_shared_layers"] = 4; }, nullptr, ErrorKind::Format,
       "KV-consumer layer 0 has no producer of kind Sliding"},
      {"Full consumer after Sliding producers only",
       [](test::TinyBundle& b) {
         b.model["layer_types"] = {"sliding_attention", "sliding_attention", "sliding_attention",
                                   "full_attention"};
       },
       nullptr, ErrorKind::Format, "KV-consumer layer 3 has no producer of kind Full"},
      {"k_proj not whole rows", resize({{L0 + "k_proj.weight", 16 * 16 + 1}}), nullptr, SM,
       "attn kv proj weight not divisible by hidden_size"},
      {"v_proj not whole rows", resize({{L0 + "v_proj.weight", 16 * 16 - 1}}), nullptr, SM,
       "attn kv proj weight not divisible by hidden_size"},
      {"k_proj one head wide", resize({{L0 + "k_proj.weight", 8 * 16}}), nullptr, SM,
       "kv dims 8/16 != n_kv*head_dim 16"},
      {"v_proj three heads wide", resize({{L0 + "v_proj.weight", 24 * 16}}), nullptr, SM,
       "kv dims 16/24 != n_kv*head_dim 16"},
      {"k_norm not one head wide", resize({{L0 + "k_norm.weight", 6}}), nullptr, SM,
       "k_norm len 6 != head_dim 8"},
      {"lm_head not whole rows", nullptr,
       [](Session& s) { s.weights.lm_head = test::hand::mat(test::pattern(7 * 16 + 3)); }, SM,
       "lm_head len 115 not divisible by hidden 16", 3},

      // Two faults: the earlier test wins.
      {"hidden 0 before the embedding", resize({{"model.embed_tokens.weight", 5 * 16}}),
       [](Session& s) { s.config.hidden_size = 0; }, SM, "hidden_size is 0"},
      {"embedding before the layers",
       resize({{"model.embed_tokens.weight", 5 * 16}, {L0 + "q_norm.weight", 3}}), nullptr, SM,
       "embedding length 80 not compatible with vocab=7 hidden=16"},
      {"q_proj rows before the head count", nullptr,
       [](Session& s) {
         s.config.num_attention_heads = 0;
         attn(s, 0).q_proj = test::hand::mat(test::pattern(32 * 16 + 1));
       },
       SM, "attn q proj weight not divisible by hidden_size"},
      {"head count before o_proj",
       resize({{L0 + "q_proj.weight", 6 * 16}, {L0 + "o_proj.weight", 5}}), nullptr, SM,
       "q_dim not divisible by num_attention_heads"},
      {"o_proj before q_norm", resize({{L0 + "o_proj.weight", 5}, {L0 + "q_norm.weight", 3}}),
       nullptr, SM, "attn output proj weight shape mismatch"},
      {"q_norm before the producer checks",
       resize({{L0 + "q_norm.weight", 3}, {L0 + "k_proj.weight", 8 * 16}}), nullptr, SM,
       "q_norm len 3 != head_dim 8"},
      {"q_norm before the missing producer",
       [](test::TinyBundle& b) {
         b.model["num_kv_shared_layers"] = 4;
         b.tensors[L0 + "q_norm.weight"] = test::pattern(3);
       },
       nullptr, SM, "q_norm len 3 != head_dim 8"},
      {"kv rows before k_norm",
       resize({{L0 + "v_proj.weight", 16 * 16 + 1}, {L0 + "k_norm.weight", 3}}), nullptr, SM,
       "attn kv proj weight not divisible by hidden_size"},
      {"kv dims before k_norm", resize({{L0 + "k_proj.weight", 8 * 16}, {L0 + "k_norm.weight", 3}}),
       nullptr, SM, "kv dims 8/16 != n_kv*head_dim 16"},
      {"layer 0 before layer 1", resize({{L0 + "k_norm.weight", 3}, {L1 + "q_norm.weight", 5}}),
       nullptr, SM, "k_norm len 3 != head_dim 8"},
      {"the layers before lm_head", resize({{L1 + "q_norm.weight", 5}}),
       [](Session& s) { s.weights.lm_head = test::hand::mat(test::pattern(7 * 16 + 3)); }, SM,
       "q_norm len 5 != head_dim 8"},
  };
  const Ids prompt = {1, 2, 3};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TinyBundle b = test::attention_fixture().bundle;
    if (c.bundle_edit) c.bundle_edit(b);
    auto s = test::build_session(b, "qwen/qwen3-0.6b");
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    if (c.session_edit) c.session_edit(*s);

    auto g = s->generate(prompt, GenerateParams{4, 0.0f});
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind, c.kind);
    EXPECT_EQ(g.error().message, c.message);
    EXPECT_FALSE(s->decode_state.has_value());

    // Called on its own, the prefill puts the state it took back.
    s->decode_state = s->fresh_decode_state();
    auto p = s->batched_prefill(prompt);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, c.kind);
    EXPECT_EQ(p.error().message, c.message);
    ASSERT_TRUE(s->decode_state.has_value());
    EXPECT_EQ(s->decode_state->position, c.position_after);
  }
}

// The prompt's rows are written over the caches and its positions counted
// from the state's, so only a fresh state of this model's shape is accepted;
// a refused state is put back as it was.
TEST(BatchedPrefill, RefusesAStateThatIsNotFreshOrNotOfThisModel) {
  const test::LoadRecordGuard guard;
  auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b");
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  const std::string used = "batched prefill needs a fresh decode state";
  struct Case {
    const char* label;
    std::function<void(Session&, DecodeState&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"after a forward step",
       [](Session& s, DecodeState& st) { ASSERT_TRUE(s.forward_step_with(st, 2).has_value()); },
       used + ", not one at position 1"},
      {"position moved on, caches empty", [](Session&, DecodeState& st) { st.position = 3; },
       used + ", not one at position 3"},
      {"a key cache holding a row",
       [](Session&, DecodeState& st) { st.k_cache[1] = test::pattern(16); },
       used + ", but layer 1 already holds cached rows"},
      {"a value cache holding a row",
       [](Session&, DecodeState& st) { st.v_cache[2] = test::pattern(16); },
       used + ", but layer 2 already holds cached rows"},
      {"a producer recorded", [](Session&, DecodeState& st) { st.set_producer(AttnKind::Full, 1); },
       used + ", but layer 1 is already recorded as the Full producer"},
      {"value caches one short", [](Session&, DecodeState& st) { st.v_cache.pop_back(); },
       "batched prefill: decode state has 4 key and 3 value caches for 4 layers"},
      {"key caches one short", [](Session&, DecodeState& st) { st.k_cache.pop_back(); },
       "batched prefill: decode state has 3 key and 4 value caches for 4 layers"},
      {"value caches one long", [](Session&, DecodeState& st) { st.v_cache.emplace_back(); },
       "batched prefill: decode state has 4 key and 5 value caches for 4 layers"},
      {"both faults: the shape first",
       [](Session&, DecodeState& st) {
         st.position = 2;
         st.v_cache.pop_back();
       },
       "batched prefill: decode state has 4 key and 3 value caches for 4 layers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecodeState st = s->fresh_decode_state();
    c.edit(*s, st);
    const DecodeState before = st;
    s->decode_state = std::move(st);
    auto p = s->batched_prefill(Ids{1, 2, 3});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, ErrorKind::InvalidParam);
    EXPECT_EQ(p.error().message, c.message);
    ASSERT_TRUE(s->decode_state.has_value());
    expect_same_state(*s->decode_state, before);
  }
  // The fresh state these were made from is accepted.
  s->decode_state = s->fresh_decode_state();
  EXPECT_TRUE(s->batched_prefill(Ids{1, 2, 3}).has_value());
}

// ---- rotary embedding over rows --------------------------------------------

TEST(ApplyRopeSeq, RotatesRowRAtPositionStartPlusR) {
  struct Case {
    const char* label;
    std::uint64_t rows, width, head_dim;
    float base, factor;
    std::uint64_t start;
    bool proportional;
  };
  const Case cases[] = {
      {"plain", 3, 8, 4, 10000.0f, 1.0f, 5, false},
      {"plain, factor not read", 2, 12, 4, 500000.0f, 0.25f, 0, false},
      {"proportional quarter", 4, 16, 8, 1000000.0f, 0.25f, 7, true},
      {"one row", 1, 6, 6, 10000.0f, 1.0f, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<float> input = test::pattern(c.rows * c.width, 0.37f);
    std::vector<float> got = input;
    ASSERT_TRUE(Session::apply_rope_seq(got, c.rows, c.width, c.head_dim, c.base, c.factor, c.start,
                                        c.proportional)
                    .has_value());
    std::vector<float> want;
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      std::vector<float> row(input.begin() + r * c.width, input.begin() + (r + 1) * c.width);
      const Status st = c.proportional ? ops::rope_half_proportional(row, c.head_dim, c.start + r,
                                                                     c.factor, c.base)
                                       : ops::rope_half(row, c.head_dim, c.start + r, c.base);
      ASSERT_TRUE(st.has_value());
      want.insert(want.end(), row.begin(), row.end());
    }
    EXPECT_EQ(bits(got), bits(want));
    EXPECT_NE(bits(got), bits(input));
  }
}

TEST(ApplyRopeSeq, FailuresLeaveTheBufferAsItWas) {
  struct Case {
    const char* label;
    std::size_t len;
    std::uint64_t rows, width, head_dim;
    bool proportional;
    std::string message;
  };
  const Case cases[] = {
      {"buffer one short", 11, 3, 4, 4, false, "rope seq buffer length mismatch"},
      {"buffer one long", 13, 3, 4, 4, true, "rope seq buffer length mismatch"},
      {"rows times width overflows", 0, std::uint64_t{1} << 63, 2, 2, false,
       "rope seq buffer length mismatch"},
      // A head size that does not divide the width fails on the first row.
      {"head size 4 in rows of 6", 12, 2, 6, 4, false, "rope_half x len not divisible by head_dim"},
      {"proportional, head size 4 in rows of 6", 12, 2, 6, 4, true,
       "rope_half_proportional x len not divisible by head_dim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<float> input = test::pattern(c.len, 0.37f);
    std::vector<float> buf = input;
    const Status st = Session::apply_rope_seq(buf, c.rows, c.width, c.head_dim, 10000.0f, 0.5f, 3,
                                              c.proportional);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(bits(buf), bits(input));
  }
}

// ---- soft cap ----------------------------------------------------------------

// Prompts of two tokens of classes 1 and 2 through the batched prefill of the
// chosen-logits model: only the last row's logits come out, raw or capped.
TEST(BatchedPrefill, SoftCapsTheLastRowOnly) {
  const test::LoadRecordGuard guard;
  // Finite values only: a class's infinity would reach the other class as 0 * inf.
  const std::vector<float> raw1 = {30.0f, 0.0f, -30.0f, 60.0f, 7.5f, -90.0f};
  const std::vector<float> raw2 = {1.0f, 2.0f, 3.0f, -4.0f, 0.5f, 1e30f};
  auto s = test::build_session(test::chosen_logits_bundle(6, {{}, raw1, raw2}), test::kChosenId);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  auto capped = [](const std::vector<float>& raw, float c) {
    std::vector<float> out;
    for (const float l : raw) out.push_back(tanhf(l / c) * c);
    return out;
  };
  struct Case {
    std::optional<float> cap;
    Ids prompt;
    std::vector<float> want;
  };
  const float t1 = tanhf(1.0f) * 30.0f;
  // raw1 under the cap 30, written out.
  const std::vector<float> raw1_capped = {
      t1, 0.0f, -t1, tanhf(2.0f) * 30.0f, tanhf(0.25f) * 30.0f, tanhf(-3.0f) * 30.0f};
  const Case cases[] = {
      {std::nullopt, {2, 1}, raw1},
      {std::nullopt, {1, 2}, raw2},
      {0.0f, {2, 1}, raw1},
      {-30.0f, {2, 1}, raw1},
      {30.0f, {2, 1}, raw1_capped},
      {30.0f, {1, 2}, capped(raw2, 30.0f)},
      {30.0f, {1, 1, 2, 2, 1}, raw1_capped},
      {7.0f, {1, 2}, capped(raw2, 7.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "cap " << (c.cap ? *c.cap : -1.0f) << ", last id " << c.prompt.back());
    s->logit_softcap = c.cap;
    s->decode_state = s->fresh_decode_state();
    auto logits = s->batched_prefill(c.prompt);
    ASSERT_TRUE(logits.has_value()) << logits.error().fmt();
    EXPECT_EQ(bits(*logits), bits(c.want));
    EXPECT_EQ(s->decode_state->position, c.prompt.size());
  }
}

}  // namespace
}  // namespace vemo
