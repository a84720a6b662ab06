// Generation: greedy ids against a loop over the reference step, the stop and
// limit rules, the arg-max rule, which prefill runs, what a failure leaves
// behind, and the run timings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "session/failing_alloc.h"
#include "session/generation_models.h"
#include "support/reference_forward.h"

namespace vemo {
namespace {

using test::Ids;
using test::hand::expect_same;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

GenerateParams limit(std::uint64_t max_tokens) {
  return GenerateParams{max_tokens, 0.0f};
}

std::string placeholders(const Ids& ids) {
  std::string out;
  for (const std::uint32_t id : ids) out += "<" + std::to_string(id) + ">";
  return out;
}

// The first largest logit; NaN never wins, nothing above -inf gives 0.
std::uint32_t first_max(const std::vector<float>& logits) {
  float best = -kInf;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] > best) {
      best = logits[i];
      t = static_cast<std::uint32_t>(i);
    }
  }
  return t;
}

// Greedy decoding over the reference step, prefilled token by token.
Result<Ids> reference_generation(const Session& s, Ids prompt, std::uint64_t max_tokens,
                                 bool with_tokenizer) {
  if (prompt.empty()) prompt = {1};
  DecodeState st = test::ref_fresh_state(s);
  std::vector<float> logits;
  for (const std::uint32_t id : prompt) {
    VEMO_TRY(l, test::ref_forward_step(s, st, id));
    logits = std::move(l);
  }
  Ids out;
  for (std::uint64_t i = 0; i < max_tokens; ++i) {
    const std::uint32_t t = first_max(logits);
    const bool stop = with_tokenizer ? (t == 256 || t == 257) : t == 0;
    if (stop) break;
    out.push_back(t);
    VEMO_TRY(l, test::ref_forward_step(s, st, t));
    logits = std::move(l);
  }
  return out;
}

TEST(Generate, GreedyIdsFollowALoopOverTheReferenceStep) {
  const test::LoadRecordGuard guard;
  Ids long_prompt;
  for (std::uint32_t i = 0; i < 12; ++i) long_prompt.push_back(i * 5 + 1);
  const std::vector<Ids> prompts = {{}, {3}, {3, 0}, {5, 17, 1, 2, 6}, long_prompt};
  for (const test::ForwardFixture& f : test::forward_fixtures()) {
    for (const bool with_tokenizer : {false, true}) {
      auto s = test::build_session(f.bundle, f.model_id, {.tokenizer = with_tokenizer});
      ASSERT_TRUE(s.has_value()) << f.name << ": " << s.error().fmt();
      if (with_tokenizer) {
        ASSERT_TRUE(s->tokenizer.has_value());
        ASSERT_EQ(s->tokenizer->stop_ids, (Ids{257, 256}));
      }
      for (const bool scalar : {true, false}) {
        const test::hand::ScalarKernels kernels(scalar);
        for (const Ids& prompt : prompts) {
          SCOPED_TRACE(::testing::Message()
                       << f.name << (with_tokenizer ? ", tokenizer" : ", no tokenizer")
                       << (scalar ? ", scalar" : ", default kernels") << ", prompt of "
                       << prompt.size());
          auto want = reference_generation(*s, prompt, 8, with_tokenizer);
          ASSERT_TRUE(want.has_value()) << want.error().fmt();
          auto got = s->generate(prompt, limit(8));
          ASSERT_TRUE(got.has_value()) << got.error().fmt();
          EXPECT_EQ(got->tokens, *want);
          EXPECT_EQ(got->text,
                    with_tokenizer ? s->decode_tokens(got->tokens) : placeholders(got->tokens));
          EXPECT_FALSE(s->decode_state.has_value());
        }
      }
    }
  }
}

// ---- stop, limit and arg-max on chosen logits ---------------------------------

// Logits of the chosen-logits model where a token of class c is followed by
// next[c] (logit 1, every other token 0); a class without a successor gives
// all zeros, so token 0 follows.
std::vector<std::vector<float>> successors(std::uint64_t vocab,
                                           const std::map<std::uint32_t, std::uint32_t>& next) {
  std::vector<std::vector<float>> after(test::kChosenWidth, std::vector<float>(vocab, 0.0f));
  for (const auto& [c, t] : next) after.at(c).at(t) = 1.0f;
  return after;
}

TEST(Generate, StopsAtAStopIdOrTheLimit) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* label;
    std::uint64_t vocab;
    std::map<std::uint32_t, std::uint32_t> next;  // by class (id mod 16)
    bool tokenizer;
    Ids prompt;
    std::uint64_t max_tokens;
    Ids tokens;
    std::optional<std::string> text;  // absent: the decoding of `tokens`
  };
  const Case cases[] = {
      {"without a tokenizer 0 stops; ids shown as placeholders",
       8,
       {{2, 5}, {5, 3}, {3, 0}},
       false,
       {2},
       10,
       {5, 3},
       "<5><3>"},
      {"the same after a batched prefill",
       8,
       {{2, 5}, {5, 3}, {3, 0}},
       false,
       {7, 4, 2},
       10,
       {5, 3},
       "<5><3>"},
      {"with a tokenizer 0 is an ordinary token",
       8,
       {{2, 5}, {5, 3}, {3, 0}},
       true,
       {2},
       5,
       {5, 3, 0, 0, 0},
       std::nullopt},
      {"a stop id ends the reply and is not kept",
       260,
       {{2, 72}, {8, 105}, {9, 257}},
       true,
       {2},
       10,
       {72, 105},
       "Hi"},
      {"prompt ids beyond the vocabulary",
       260,
       {{2, 72}, {8, 105}, {9, 256}},
       true,
       {262, 278},
       10,
       {72, 105},
       "Hi"},
      {"stop id first, tokenizer", 260, {{2, 256}}, true, {2}, 10, {}, ""},
      {"stop id first, no tokenizer", 8, {{2, 0}}, false, {2}, 10, {}, ""},
      {"the limit", 8, {{2, 5}, {5, 5}}, false, {2}, 3, {5, 5, 5}, "<5><5><5>"},
      {"a limit of one", 8, {{2, 5}, {5, 6}}, false, {2}, 1, {5}, "<5>"},
      {"the largest limit",
       8,
       {{2, 5}, {5, 3}, {3, 0}},
       false,
       {2},
       std::numeric_limits<std::uint64_t>::max(),
       {5, 3},
       "<5><3>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = test::build_session(test::chosen_logits_bundle(c.vocab, successors(c.vocab, c.next)),
                                 test::kChosenId, {.tokenizer = c.tokenizer});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    auto g = s->generate(c.prompt, limit(c.max_tokens));
    ASSERT_TRUE(g.has_value()) << g.error().fmt();
    EXPECT_EQ(g->tokens, c.tokens);
    EXPECT_EQ(g->text, c.text ? *c.text : s->decode_tokens(c.tokens));
    EXPECT_FALSE(s->decode_state.has_value());
  }
}

// The first token after a prompt of class 1, one-token prompts (per-token
// prefill) and two-token ones (batched). The tokenizer keeps 0 from stopping.
TEST(Generate, ArgMaxTakesTheFirstLargestLogitAndSkipsNaN) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* label;
    std::vector<float> logits;
    std::uint32_t token;
  };
  const Case cases[] = {
      {"equal largest: the lowest index", {1.0f, 3.0f, 3.0f, 2.0f, 3.0f, -kInf, 0.0f, 0.0f}, 1},
      {"all equal", {2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, 0},
      {"NaN skipped", {kNaN, 1.0f, 5.0f, kNaN, 5.0f, kNaN, -kInf, 4.0f}, 2},
      {"NaN before the only finite value", {kNaN, -kInf, kNaN, kNaN, kNaN, -kInf, -1.0f, kNaN}, 6},
      {"all -inf", std::vector<float>(8, -kInf), 0},
      {"all NaN", std::vector<float>(8, kNaN), 0},
      {"-inf and NaN only", {-kInf, kNaN, -kInf, kNaN, -kInf, kNaN, -kInf, kNaN}, 0},
      {"the largest finite value is not -inf",
       {-kInf, -kInf, -3e38f, kNaN, -kInf, -kInf, -kInf, -kInf},
       2},
      {"+inf wins, the first of two", {1.0f, kInf, 3.0f, kInf, kNaN, 0.0f, 0.0f, 0.0f}, 1},
      {"the last index", {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 0.5f}, 7},
  };
  for (const Case& c : cases) {
    auto s = test::build_session(test::chosen_logits_bundle(8, {{}, c.logits}), test::kChosenId,
                                 {.tokenizer = true});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    for (const Ids& prompt : {Ids{1}, Ids{1, 9}}) {
      SCOPED_TRACE(::testing::Message() << c.label << ", prompt of " << prompt.size());
      auto g = s->generate(prompt, limit(1));
      ASSERT_TRUE(g.has_value()) << g.error().fmt();
      EXPECT_EQ(g->tokens, Ids{c.token});
    }
  }
  // Without a tokenizer the 0 of logits that never exceed -inf is the stop id.
  auto s = test::build_session(test::chosen_logits_bundle(8, {{}, std::vector<float>(8, kNaN)}),
                               test::kChosenId);
  ASSERT_TRUE(s.has_value());
  auto g = s->generate(Ids{1}, limit(4));
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->tokens.empty());
}

TEST(Generate, AnEmptyPromptRunsAsThePromptOne) {
  const test::LoadRecordGuard guard;
  // Class 1 leads to 6, class 0 to 3, everything else to the stop id 0.
  auto s = test::build_session(test::chosen_logits_bundle(8, successors(8, {{1, 6}, {0, 3}})),
                               test::kChosenId);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  struct Case {
    Ids prompt;
    Ids tokens;
  };
  for (const Case& c : {Case{{}, {6}}, Case{{1}, {6}}, Case{{0}, {3}}}) {
    auto g = s->generate(c.prompt, limit(5));
    ASSERT_TRUE(g.has_value()) << g.error().fmt();
    EXPECT_EQ(g->tokens, c.tokens) << "prompt of " << c.prompt.size();
  }
}

// ---- which prefill runs ------------------------------------------------------

// See make_half_width_consumer: a per-token step fails whenever it leaves the
// producer's cache with an odd number of rows; the batched prefill never does.
Result<Session> half_width_session(test::BuildOptions opt = {}) {
  auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b", opt);
  if (s) test::make_half_width_consumer(*s);
  return s;
}

void expect_view_failure(const Result<Generation>& g) {
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(g.error().message, "sliding kv view shape");
}

TEST(PrefillChoice, BatchedFromTwoIdsOnModelsOfAttentionWithDenseBlocks) {
  const test::LoadRecordGuard guard;
  auto s = half_width_session();
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  {
    // The model's premise, checked directly.
    DecodeState st = s->fresh_decode_state();
    auto step = s->forward_step_with(st, 3);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message, "sliding kv view shape");
    s->decode_state = s->fresh_decode_state();
    EXPECT_TRUE(s->batched_prefill(Ids{3, 1}).has_value());
    s->decode_state.reset();
  }
  // One id, or none (run as [1]): one per-token step, which fails. A
  // batched prefill of one row would fail in the same way: the two forms do
  // the same for a single row, so these two only show that nothing else runs.
  expect_view_failure(s->generate(Ids{}, limit(3)));
  expect_view_failure(s->generate(Ids{3}, limit(3)));
  EXPECT_FALSE(s->decode_state.has_value());
  // Two ids or more: batched. The all-zero head then gives the stop id 0.
  Ids seventeen(17, 2);
  for (const Ids& prompt : {Ids{3, 1}, Ids{3, 1, 4}, Ids{3, 1, 4, 1}, seventeen}) {
    auto g = s->generate(prompt, limit(3));
    ASSERT_TRUE(g.has_value()) << prompt.size() << " ids: " << g.error().fmt();
    EXPECT_TRUE(g->tokens.empty());
  }
}

TEST(PrefillChoice, PerTokenWhenAnyLayerIsNotAttentionWithADenseBlock) {
  const test::LoadRecordGuard guard;
  for (const auto kind :
       {test::OtherKind::ShortConv, test::OtherKind::GatedDeltaNet, test::OtherKind::Moe}) {
    SCOPED_TRACE(test::kind_name(kind));
    // The replaced layer on its own runs fine...
    auto plain = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b");
    ASSERT_TRUE(plain.has_value());
    test::replace_layer_2(*plain, kind);
    auto ok = plain->generate(Ids{3, 1, 4}, limit(3));
    ASSERT_TRUE(ok.has_value()) << ok.error().fmt();
    // ...and with the half-width consumer the prompt goes token by token.
    auto s = half_width_session();
    ASSERT_TRUE(s.has_value());
    test::replace_layer_2(*s, kind);
    expect_view_failure(s->generate(Ids{3, 1}, limit(3)));
    expect_view_failure(s->generate(Ids{3, 1, 4, 1}, limit(3)));
    EXPECT_FALSE(s->decode_state.has_value());
  }
}

// ---- decode loop ---------------------------------------------------------------

// With a tokenizer every token is 0 and kept; each kept token gets its step,
// the last one the limit allows included. After a two-id prompt the first
// step leaves three rows and fails; after three ids the second step does.
TEST(Decode, EveryKeptTokenIsStepped) {
  const test::LoadRecordGuard guard;
  auto s = half_width_session({.tokenizer = true});
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  expect_view_failure(s->generate(Ids{3, 1}, limit(1)));
  EXPECT_FALSE(s->decode_state.has_value());
  auto one = s->generate(Ids{3, 1, 4}, limit(1));
  ASSERT_TRUE(one.has_value()) << one.error().fmt();
  EXPECT_EQ(one->tokens, Ids{0});
  expect_view_failure(s->generate(Ids{3, 1, 4}, limit(2)));
  auto again = s->generate(Ids{3, 1, 4}, limit(1));
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(again->tokens, Ids{0});

  // Without a tokenizer 0 stops at once: no step, no failure.
  auto stopping = half_width_session();
  ASSERT_TRUE(stopping.has_value());
  auto g = stopping->generate(Ids{3, 1}, limit(1));
  ASSERT_TRUE(g.has_value()) << g.error().fmt();
  EXPECT_TRUE(g->tokens.empty());
}

TEST(Generate, AFailureLeavesNoStateAndTheNextCallStartsAfresh) {
  const test::LoadRecordGuard guard;
  const test::ForwardFixture f = test::gemma4_fixture();
  auto s = test::build_session(f.bundle, f.model_id, {.tokenizer = true});
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  const Ids prompt = {3, 0, 5};
  auto first = s->generate(prompt, limit(6));
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  ASSERT_EQ(first->tokens.size(), 6u);

  // The output head fails after every layer has filled its cache.
  const MatWeight head = s->weights.lm_head;
  s->weights.lm_head = test::hand::mat(test::pattern(head.len() + 1));
  auto failed = s->generate(prompt, limit(6));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "lm_head len " + std::to_string(head.len() + 1) + " not divisible by hidden 12");
  EXPECT_FALSE(s->decode_state.has_value());
  s->weights.lm_head = head;

  // A state left in the session is replaced, not continued.
  s->decode_state = s->fresh_decode_state();
  ASSERT_TRUE(s->forward_step(1).has_value());
  ASSERT_TRUE(s->forward_step(2).has_value());
  auto second = s->generate(prompt, limit(6));
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_EQ(second->tokens, first->tokens);
  EXPECT_EQ(second->text, first->text);
  EXPECT_FALSE(s->decode_state.has_value());
}

// ---- the max_tokens check and the timings ----------------------------------------

RunProfile junk_timings() {
  return RunProfile{1e9, 2e9, 3e9, 4e9, 5e9};
}

// Every product lies inside one of the two phases.
void expect_products_within_phases(const RunProfile& t) {
  EXPECT_LE(t.mixer_matmul_ms + t.ffn_matmul_ms + t.head_matmul_ms, t.prefill_ms + t.decode_ms);
}

TEST(Generate, MaxTokensZeroIsRefusedAndChangesNothing) {
  const test::LoadRecordGuard guard;
  for (const bool profiling : {false, true}) {
    SCOPED_TRACE(profiling ? "profiling" : "no profiling");
    auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b",
                                 {.profiling = profiling});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    ASSERT_EQ(s->profile.has_value(), profiling);
    s->timings = junk_timings();
    if (profiling) {
      s->profile->label = "label before";
      s->profile->run = RunProfile{6.0, 7.0, 8.0, 9.0, 10.0};
      s->profile->load.bundle_ms = 42.5;
    }
    s->decode_state = s->fresh_decode_state();
    ASSERT_TRUE(s->forward_step(2).has_value());
    s->timings = junk_timings();

    auto g = s->generate(Ids{1, 2}, limit(0));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind, ErrorKind::InvalidParam);
    EXPECT_EQ(g.error().message, "max_tokens must be > 0");
    expect_same(s->timings, junk_timings());
    ASSERT_TRUE(s->decode_state.has_value());
    EXPECT_EQ(s->decode_state->position, 1u);
    EXPECT_EQ(s->decode_state->k_cache[0].size(), 16u);
    if (profiling) {
      EXPECT_EQ(s->profile->label, "label before");
      ASSERT_TRUE(s->profile->run.has_value());
      expect_same(*s->profile->run, RunProfile{6.0, 7.0, 8.0, 9.0, 10.0});
      EXPECT_EQ(s->profile->load.bundle_ms, 42.5);
    } else {
      EXPECT_FALSE(s->profile.has_value());
    }
  }
}

TEST(Timings, WithoutProfilingEveryCallOnlyResetsThem) {
  const test::LoadRecordGuard guard;
  auto s =
      test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b", {.tokenizer = true});
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  for (const Ids& prompt : {Ids{4}, Ids{4, 2, 6}}) {
    s->timings = junk_timings();
    auto g = s->generate(prompt, limit(3));
    ASSERT_TRUE(g.has_value()) << g.error().fmt();
    EXPECT_EQ(g->tokens.size(), 3u);
    expect_same(s->timings, RunProfile{});
    EXPECT_FALSE(s->profile.has_value());
  }
  // A failed call too.
  auto failing = half_width_session({.tokenizer = true});
  ASSERT_TRUE(failing.has_value());
  failing->timings = junk_timings();
  expect_view_failure(failing->generate(Ids{3, 1}, limit(2)));
  expect_same(failing->timings, RunProfile{});
  EXPECT_FALSE(failing->profile.has_value());
}

TEST(Timings, WithProfilingAGenerationTimesBothPhasesAndEveryProductKind) {
  const test::LoadRecordGuard guard;
  for (const Ids& prompt : {Ids{4}, Ids{4, 2, 6}}) {
    SCOPED_TRACE(::testing::Message() << "prompt of " << prompt.size());
    auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b",
                                 {.tokenizer = true, .profiling = true});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    s->timings = junk_timings();
    const profile::Stopwatch call;
    auto g = s->generate(prompt, limit(3));
    const double call_ms = call.elapsed_ms();
    ASSERT_TRUE(g.has_value()) << g.error().fmt();
    ASSERT_EQ(g->tokens.size(), 3u);
    const RunProfile t = s->timings;
    // The two phases are disjoint parts of the call.
    EXPECT_LE(t.prefill_ms + t.decode_ms, call_ms);
    for (const double ms :
         {t.prefill_ms, t.decode_ms, t.mixer_matmul_ms, t.ffn_matmul_ms, t.head_matmul_ms}) {
      EXPECT_GT(ms, 0.0);
      EXPECT_LT(ms, 1e9);  // reset before the call added to it
    }
    expect_products_within_phases(t);
    ASSERT_TRUE(s->profile.has_value());
    ASSERT_TRUE(s->profile->run.has_value());
    expect_same(*s->profile->run, t);
  }
}

TEST(Timings, AFailedPhaseStoresNoTimeButItsProductsCount) {
  const test::LoadRecordGuard guard;
  {
    SCOPED_TRACE("failure in the decode loop");
    auto s = half_width_session({.tokenizer = true, .profiling = true});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    s->timings = junk_timings();
    expect_view_failure(s->generate(Ids{3, 1}, limit(2)));
    const RunProfile t = s->timings;
    EXPECT_GT(t.prefill_ms, 0.0);
    EXPECT_LT(t.prefill_ms, 1e9);
    EXPECT_EQ(t.decode_ms, 0.0);
    EXPECT_GT(t.mixer_matmul_ms, 0.0);
    EXPECT_GT(t.ffn_matmul_ms, 0.0);
    EXPECT_GT(t.head_matmul_ms, 0.0);  // the prefill's output head
    ASSERT_TRUE(s->profile && s->profile->run);
    expect_same(*s->profile->run, t);
    EXPECT_FALSE(s->decode_state.has_value());
  }
  for (const Ids& prompt : {Ids{4}, Ids{4, 2, 6}}) {
    SCOPED_TRACE(::testing::Message() << "failure in the prefill, prompt of " << prompt.size());
    auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b",
                                 {.profiling = true});
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    s->weights.lm_head = test::hand::mat(test::pattern(7 * 16 + 3));
    s->timings = junk_timings();
    auto g = s->generate(prompt, limit(2));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message, "lm_head len 115 not divisible by hidden 16");
    const RunProfile t = s->timings;
    EXPECT_EQ(t.prefill_ms, 0.0);
    EXPECT_EQ(t.decode_ms, 0.0);
    EXPECT_GT(t.mixer_matmul_ms, 0.0);
    EXPECT_LT(t.mixer_matmul_ms, 1e9);
    EXPECT_GT(t.ffn_matmul_ms, 0.0);
    EXPECT_LT(t.ffn_matmul_ms, 1e9);
    EXPECT_EQ(t.head_matmul_ms, 0.0);
    ASSERT_TRUE(s->profile && s->profile->run);
    expect_same(*s->profile->run, t);
  }
}

TEST(Timings, TheProfileKeepsItsLabelAndLoadAndCopiesTheRun) {
  const test::LoadRecordGuard guard;
  auto s =
      test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b", {.profiling = true});
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  ASSERT_TRUE(s->profile.has_value());
  EXPECT_EQ(s->profile->label, s->compute_label);
  EXPECT_FALSE(s->profile->run.has_value());

  s->profile->label = "label of the build";
  s->profile->load.bundle_ms = 42.5;
  s->profile->load.materialize_ms = 0.25;
  profile::LOAD = LoadProfile{1.0, 2.0, 3.0, 4.0, 5.0};  // the thread's record is not read
  auto g = s->generate(Ids{4, 2}, limit(2));
  ASSERT_TRUE(g.has_value()) << g.error().fmt();
  ASSERT_TRUE(s->profile.has_value());
  EXPECT_EQ(s->profile->label, "label of the build");
  EXPECT_EQ(s->profile->load.bundle_ms, 42.5);
  EXPECT_EQ(s->profile->load.materialize_ms, 0.25);
  EXPECT_EQ(s->profile->load.dequant_ms, 0.0);
  ASSERT_TRUE(s->profile->run.has_value());
  expect_same(*s->profile->run, s->timings);

  // Without a profile to take over: the compute label and the thread's load record.
  s->profile.reset();
  s->compute_label = "label of the session";
  auto again = s->generate(Ids{4, 2}, limit(2));
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  ASSERT_TRUE(s->profile.has_value());
  EXPECT_EQ(s->profile->label, "label of the session");
  EXPECT_EQ(s->profile->load.bundle_ms, 1.0);
  EXPECT_EQ(s->profile->load.dequant_ms, 2.0);
  EXPECT_EQ(s->profile->load.unrotate_ms, 3.0);
  EXPECT_EQ(s->profile->load.materialize_ms, 4.0);
  EXPECT_EQ(s->profile->load.cuda_upload_ms, 5.0);
  ASSERT_TRUE(s->profile->run.has_value());
  expect_same(*s->profile->run, s->timings);
}

// ---- failing allocations -------------------------------------------------------

// Each allocation of a generation made to fail in turn, over both prefill
// forms and the reply's decoding: whether the failure comes back as an error
// or as std::bad_alloc, the call leaves no decode state and none of the
// timings it found, and the session afterwards generates as before.
TEST(Generate, AnyFailedAllocationLeavesNoStateAndNoEarlierTimings) {
  const test::LoadRecordGuard guard;
  auto s =
      test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b", {.tokenizer = true});
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  for (const Ids& prompt : {Ids{4}, Ids{4, 2, 6}}) {
    SCOPED_TRACE(::testing::Message() << "prompt of " << prompt.size());
    auto want = s->generate(prompt, limit(3));
    ASSERT_TRUE(want.has_value()) << want.error().fmt();
    ASSERT_EQ(want->tokens.size(), 3u);
    std::uint64_t thrown = 0;
    for (std::uint64_t n = 0;; ++n) {
      ASSERT_LT(n, 100000u) << "the generation never got through";
      s->timings = junk_timings();
      std::optional<Result<Generation>> got;
      bool failed = false;
      {
        const test::FailAfter fault(n);
        try {
          got = s->generate(prompt, limit(3));
        } catch (const std::bad_alloc&) {
          // got stays empty
        }
        failed = fault.failed();
      }
      const std::string label = "allocation " + std::to_string(n) + " failed";
      if (!failed) {
        ASSERT_TRUE(got.has_value() && got->has_value()) << "no allocation failed, yet no result";
        EXPECT_EQ((*got)->tokens, want->tokens);
        EXPECT_EQ((*got)->text, want->text);
        break;
      }
      thrown += !got.has_value();
      ASSERT_FALSE(s->decode_state.has_value()) << label;
      expect_same(s->timings, RunProfile{}, label);
      if (HasFailure()) break;
    }
    EXPECT_GT(thrown, 0u);
  }
}

// The caches are reserved for the prompt and up to 4096 reply rows. Where
// that much cannot be had, they grow as rows come: a short reply under a large
// limit is the reply of a small limit.
TEST(Generate, ACacheReservationThatCannotBeHadFallsBackToGrowing) {
  const test::LoadRecordGuard guard;
  auto s = test::build_session(test::attention_fixture().bundle, "qwen/qwen3-0.6b");
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  // A producer's cache holds 16 values a row: 4096 rows take 256 KiB, the
  // rows of a small limit under 2 KiB, and nothing else here comes near 64 KiB.
  constexpr std::size_t kRoom = 64 * 1024;
  // Replies that end with the stop id 0, after a per-token and a batched prefill.
  struct Reply {
    Ids prompt;
    std::size_t tokens;
  };
  for (const Reply& r : {Reply{{4}, 3}, Reply{{0, 6}, 4}}) {
    const Ids& prompt = r.prompt;
    SCOPED_TRACE(::testing::Message() << "prompt of " << prompt.size());
    auto want = s->generate(prompt, limit(16));
    ASSERT_TRUE(want.has_value()) << want.error().fmt();
    ASSERT_EQ(want->tokens.size(), r.tokens);
    struct Case {
      std::uint64_t max_tokens;
      bool reservation_refused;
    };
    for (const Case c : {Case{16, false}, Case{4096, true}, Case{UINT64_MAX, true}}) {
      SCOPED_TRACE(::testing::Message() << "max_tokens " << c.max_tokens);
      std::optional<Result<Generation>> got;
      std::uint64_t refused = 0;
      {
        const test::RefuseAbove limit_of(kRoom);
        try {
          got = s->generate(prompt, limit(c.max_tokens));
        } catch (const std::bad_alloc&) {
          // got stays empty
        }
        refused = limit_of.refused();
      }
      EXPECT_EQ(refused > 0, c.reservation_refused) << refused << " requests refused";
      ASSERT_TRUE(got.has_value()) << "std::bad_alloc escaped";
      ASSERT_TRUE(got->has_value()) << (*got).error().fmt();
      EXPECT_EQ((*got)->tokens, want->tokens);
      EXPECT_FALSE(s->decode_state.has_value());
    }
  }
}

}  // namespace
}  // namespace vemo
