/*
 * Tests for how SessionBuilder orders its checks and what a built session holds. Each case writes
 * a small bundle to a temporary directory or passes one to the build_session and open_session
 * helpers, then compares error kinds and exact messages. The shown order is: registry id, then
 * path, both before the thread's load record is touched. After the bundle is read come the family
 * rules and the vocabulary check, then tokenizer.json, then weight materialisation. profile::LOAD
 * and profile::LOAD_ON are per-thread state that the builds write, so every test holds a
 * LoadRecordGuard for its whole body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "session/session.h"
#include "tensor_names/tensor_names.h"
#include "session/tiny_bundles.h"

namespace vemo {
namespace {

using test::build_session;
using test::open_session;
using test::TinyBundle;

// Joins with ", " between names and none before the first, so {"a","b"} gives "a, b". This matches
// the "tried ..." list inside missing-tensor messages.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(SessionBuilder, Defaults) {
  const test::LoadRecordGuard guard;
  const SessionBuilder b = SessionBuilder::create();
  EXPECT_EQ(b.model_id, "gemma/gemma-4-e2b-it");
  EXPECT_FALSE(b.path.has_value());
  EXPECT_FALSE(b.profiling);
  EXPECT_EQ(b.compute, compute::ComputeMode::Auto);
}

// Registry lookup is exact text: a capitalised form of the default id fails as an unknown family
// even with a path given. An unknown id with no path also reports the family, so the registry is
// checked before the path.
TEST(SessionBuilder, RegistryThenPathBeforeAnyFileOrRecord) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* label;
    std::string id;
    std::optional<std::filesystem::path> path;
    ErrorKind kind;
    std::string message;
  };
  const std::filesystem::path nowhere = "/nonexistent/vemo-bundle";
  const Case cases[] = {
      {"capitalised default id", "Gemma/gemma-4-e2b-it", nowhere, ErrorKind::UnsupportedFamily,
       "Gemma/gemma-4-e2b-it"},
      {"unknown id and no path", "acme/model", std::nullopt, ErrorKind::UnsupportedFamily,
       "acme/model"},
      {"no path", "lfm/lfm2-1.2b", std::nullopt, ErrorKind::InvalidParam, "model path required"},
  };
  for (const auto& c : cases) {
    // Failures before the compute mode is resolved leave the thread's records alone.
    profile::LOAD_ON = true;
    // The record is seeded with LOAD_ON true and bundle_ms 123. The build turns profiling off, so
    // any write to the record would change one of them.
    profile::LOAD = LoadProfile{};
    profile::LOAD.bundle_ms = 123.0;
    SessionBuilder b;
    b.model_id = c.id;
    b.path = c.path;
    b.compute = compute::ComputeMode::Cpu;
    // build() is called on an rvalue, so the builder is moved from and must not be reused.
    auto s = std::move(b).build();
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error().kind, c.kind) << c.label;
    EXPECT_EQ(s.error().message, c.message) << c.label;
    EXPECT_EQ(profile::LOAD.bundle_ms, 123.0) << c.label;
    EXPECT_TRUE(profile::LOAD_ON) << c.label;
  }
  // A known id with a path that does not exist gets as far as reading the bundle, which reports
  // the missing config.json by its full path.
  auto missing = open_session(nowhere, "lfm/lfm2-1.2b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fmt(), "format: missing config.json in /nonexistent/vemo-bundle");
}

// Every id below loads the same bundle, so each difference in flags, scale, softcap or rope_theta
// comes only from the family rules keyed on the id.
TEST(SessionBuilder, FamilyRulesOnIdenticalWeights) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* id;
    RegistryKind kind;
    bool tied;
    bool gemma_norm, is_gemma4, use_gelu;
    float embed_scale;
    std::optional<float> softcap;
    float rope_theta;
  };
  const float root8 = std::sqrt(8.0f);
  const Case cases[] = {
      {"lfm/lfm2-1.2b", RegistryKind::Text, false, false, false, false, 1.0f, std::nullopt, 1e4f},
      {"gemma/gemma-3-1b-it", RegistryKind::Text, false, true, false, false, root8, std::nullopt,
       1e4f},
      {"gemma/gemma-3n-e2b-it", RegistryKind::Multimodal, false, true, false, false, root8,
       std::nullopt, 1e4f},
      {"qwen/qwen3-0.6b", RegistryKind::Text, true, false, false, false, 1.0f, std::nullopt, 1e6f},
      {"gemma/gemma-4-e2b-it", RegistryKind::Multimodal, true, false, true, true, root8, 30.0f,
       1e4f},
      {"openvla/openvla-7b", RegistryKind::Vla, false, false, false, false, 1.0f, std::nullopt,
       1e4f},
  };
  const TinyBundle tb = test::neutral_attention();
  testing::TempDir dir = tb.write();
  for (const auto& c : cases) {
    // The same directory is reopened for every id; the bundle files are only read, never changed.
    auto s = open_session(dir.path(), c.id);
    ASSERT_TRUE(s.has_value()) << c.id << ": " << s.error().fmt();
    const RegistryEntry* row = session::find_model(c.id);
    // Pointer equality, not string equality: the session's model_id refers to the registry entry's
    // own storage.
    EXPECT_EQ(s->model_id.data(), row->id.data()) << c.id;  // the registry's own text
    EXPECT_EQ(s->registry_kind, c.kind) << c.id;
    // Tying is checked by data pointer. Tied families point the head at the embedding's storage;
    // the others get a head of their own.
    EXPECT_EQ(s->weights.lm_head.data == s->weights.embedding.data, c.tied) << c.id;
    EXPECT_EQ(s->gemma_norm, c.gemma_norm) << c.id;
    EXPECT_EQ(s->is_gemma4, c.is_gemma4) << c.id;
    EXPECT_EQ(s->use_gelu, c.use_gelu) << c.id;
    EXPECT_EQ(s->embed_scale, c.embed_scale) << c.id;
    EXPECT_EQ(s->logit_softcap, c.softcap) << c.id;
    EXPECT_EQ(s->config.rope_theta, c.rope_theta) << c.id;
    EXPECT_FALSE(s->use_cuda);
    EXPECT_EQ(s->cuda, nullptr);
    EXPECT_FALSE(s->tokenizer.has_value());
    EXPECT_FALSE(s->decode_state.has_value());
    EXPECT_FALSE(s->profile.has_value());
    EXPECT_EQ(s->compute_label, compute::resolve_compute(compute::ComputeMode::Cpu)->label);
    // The family rules write only the session's config. The bundle's own model configuration stays
    // as loaded from disk.
    EXPECT_EQ(s->bundle.model, tb.load()->model) << "the bundle keeps its own configuration";
  }
}

TEST(SessionBuilder, Gemma4FillReachesTheSessionAndTheWeights) {
  const test::LoadRecordGuard guard;
  TinyBundle tb = test::gemma4();
  // The Gemma-4 fill discards a layer_types list whose length differs from the layer count and
  // rebuilds it.
  tb.model["layer_types"] = {"full_attention"};  // wrong length: replaced
  auto s = build_session(tb, "gemma/gemma-4-e2b-it");
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_EQ(s->config.layer_types, std::vector<std::string>(3, "sliding_attention"));
  EXPECT_EQ(s->config.sliding_window, 512u);
  EXPECT_EQ(s->config.partial_rotary_factor, 0.25f);
  EXPECT_EQ(s->config.head_dim, 2u);
  EXPECT_EQ(s->config.global_head_dim, 4u);
  // The weights' attention kinds (sliding, full, sliding) are checked separately from
  // config.layer_types, which the fill sets to all sliding.
  const AttnKind kinds[3] = {AttnKind::Sliding, AttnKind::Full, AttnKind::Sliding};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<LayerOp::Attention>(s->weights.layers[i].op).kind, kinds[i]) << i;
  }
  // Layer 2 is built without a key projection of its own.
  EXPECT_FALSE(std::get<LayerOp::Attention>(s->weights.layers[2].op).k_proj.has_value());
  EXPECT_TRUE(s->weights.ple_model.has_value());
}

TEST(SessionBuilder, FamilyFailuresByMessage) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* label;
    TinyBundle bundle;
    const char* id;
    ErrorKind kind;
    std::string message;
  };
  TinyBundle no_head = test::gemma4();
  no_head.model.erase("head_dim");
  // With head_dim removed and zero attention heads, the fill cannot produce a head size and
  // reports head_dim.
  no_head.model["num_attention_heads"] = 0;
  TinyBundle wide_rotary = test::gemma4();
  wide_rotary.model["partial_rotary_factor"] = 1.5;
  TinyBundle huge = test::gemma4();
  // 2^40 layers: no allocation sized by this count may happen before the tensor lookup fails at
  // layer 3.
  huge.model["num_layers"] = std::uint64_t{1} << 40;
  // Two layers and no tensors at all.
  TinyBundle empty_rotary;
  empty_rotary.model = test::base_model(2);
  // A rotary fraction of 0.0 is refused just as 1.5 is. The failure comes before any tensor
  // lookup, since this bundle has none.
  empty_rotary.model["partial_rotary_factor"] = 0.0;
  TinyBundle no_vocab = test::neutral_attention();
  no_vocab.model["vocab_size"] = 0;
  TinyBundle no_output = test::neutral_attention();
  // Without output.weight, the head lookup falls back to the embedding names in the order listed
  // in the expected message.
  no_output.erase("output.weight");
  const std::string fill_tail =
      " required after Gemma-4 architecture fill (re-quantize with current model config_from_hf)";
  const std::vector<Case> cases = {
      {"gemma-4 without head size", no_head, "gemma/gemma-4-e2b-it", ErrorKind::Unsupported,
       "gemma/gemma-4-e2b-it: model.head_dim" + fill_tail},
      {"gemma-4 rotary fraction", wide_rotary, "gemma/gemma-4-e4b-it", ErrorKind::Unsupported,
       "gemma/gemma-4-e4b-it: model.partial_rotary_factor" + fill_tail},
      // The layer-type list is cut at the bundle's size; the first layer
      // without tensors of its own then fails the load.
      {"gemma-4 layer count beyond the bundle", huge, "gemma/gemma-4-e2b-it", ErrorKind::Format,
       "missing tensor (tried " + join(tensor_names::attn_norm_names(3)) + ")"},
      {"gemma-4 layers without tensors, bad rotary fraction", empty_rotary, "gemma/gemma-4-e2b-it",
       ErrorKind::Unsupported, "gemma/gemma-4-e2b-it: model.partial_rotary_factor" + fill_tail},
      {"dense-only qwen3.5", test::neutral_attention(), "qwen/qwen3.5-0.8b",
       ErrorKind::Unsupported,
       "qwen/qwen3.5-0.8b: requires model.layer_types with Gated DeltaNet / linear_attention "
       "(dense-only bundles are unsupported until DeltaNet lands)"},
      {"moe family without experts", test::neutral_attention(), "lfm/lfm2-8b-a1b",
       ErrorKind::Unsupported,
       "lfm/lfm2-8b-a1b: MoE family requires model.num_experts > 0 in bundle config"},
      {"vocabulary of 0", no_vocab, "lfm/lfm2-1.2b", ErrorKind::Format,
       "model.vocab_size must be greater than 0"},
      {"materialisation", no_output, "lfm/lfm2-1.2b", ErrorKind::Format,
       "missing tensor (tried output.weight, lm_head.weight, model.embed_tokens.weight, "
       "model.language_model.embed_tokens.weight, language_model.model.embed_tokens.weight, "
       "model.model.embed_tokens.weight)"},
  };
  for (const auto& c : cases) {
    auto s = build_session(c.bundle, c.id);
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error().kind, c.kind) << c.label;
    EXPECT_EQ(s.error().message, c.message) << c.label;
  }
}

// A bundle with an unreadable tokenizer.json and a second fault: the step that
// comes first decides which error the build returns.
TEST(SessionBuilder, FamilyRulesBeforeTokenizerBeforeWeights) {
  // Every bundle here also has a malformed tokenizer.json, so a message other than the tokenizer's
  // proves the step that failed runs before the tokenizer is read.
  const test::LoadRecordGuard guard;
  struct Case {
    const char* label;
    TinyBundle bundle;
    const char* id;
    std::string message;  // empty: the tokenizer's load error
  };
  TinyBundle no_head = test::gemma4();
  no_head.model.erase("head_dim");
  no_head.model["num_attention_heads"] = 0;
  TinyBundle no_vocab = test::neutral_attention();
  no_vocab.model["vocab_size"] = 0;
  TinyBundle no_output = test::neutral_attention();
  no_output.erase("output.weight");
  const std::vector<Case> cases = {
      {"gemma-4 fill", no_head, "gemma/gemma-4-e2b-it",
       "gemma/gemma-4-e2b-it: model.head_dim required after Gemma-4 architecture fill "
       "(re-quantize with current model config_from_hf)"},
      {"DeltaNet requirement", test::neutral_attention(), "bonsai/bonsai-27b",
       "bonsai/bonsai-27b: requires model.layer_types with Gated DeltaNet / linear_attention "
       "(dense-only bundles are unsupported until DeltaNet lands)"},
      {"expert requirement", test::neutral_attention(), "inkling/inkling-small",
       "inkling/inkling-small: MoE family requires model.num_experts > 0 in bundle config"},
      {"vocabulary of 0", no_vocab, "lfm/lfm2-1.2b", "model.vocab_size must be greater than 0"},
      {"tokenizer before weights", no_output, "lfm/lfm2-1.2b", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir = c.bundle.write();
    test::write_text(dir.path() / "tokenizer.json", "{");
    // -1 is a sentinel: it can only become 0.0 if the build reset the record, and it stays 0.0
    // only if materialisation never ran.
    profile::LOAD.materialize_ms = -1.0;
    auto s = open_session(dir.path(), c.id);
    ASSERT_FALSE(s.has_value()) << c.label;
    if (c.message.empty()) {
      EXPECT_EQ(s.error().kind, ErrorKind::Format) << c.label;
      // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message comes from the JSON
      // parser.
      EXPECT_EQ(s.error().message.rfind("tokenizer.json load failed (", 0), 0u)
          << c.label << ": " << s.error().message;
    } else {
      EXPECT_EQ(s.error().message, c.message) << c.label;
    }
    // The load record was reset and the weights were never materialised.
    EXPECT_EQ(profile::LOAD.materialize_ms, 0.0) << c.label;
    // bundle_ms is positive, so the bundle was read and timed before each of these failures.
    EXPECT_GT(profile::LOAD.bundle_ms, 0.0) << c.label;
  }
}

TEST(SessionBuilder, DeltaNetAndExpertFamiliesBuild) {
  const test::LoadRecordGuard guard;
  auto delta = build_session(test::delta_net(), "qwen/qwen3.5-0.8b");
  ASSERT_TRUE(delta.has_value()) << delta.error().fmt();
  EXPECT_TRUE(std::holds_alternative<LayerOp::GatedDeltaNet>(delta->weights.layers[0].op));
  EXPECT_EQ(delta->config.rope_theta, 10000.0f);  // no correction for qwen3.5

  auto moe = build_session(test::conv_moe(), "lfm/lfm2-8b-a1b");
  ASSERT_TRUE(moe.has_value()) << moe.error().fmt();
  EXPECT_EQ(moe->registry_kind, RegistryKind::Moe);
  EXPECT_TRUE(std::holds_alternative<FfnWeights::Moe>(moe->weights.layers[0].ffn));
  // The conv_moe bundle gives layer 0 an expert FFN and layer 1 a dense one, so the builder picks
  // the FFN kind per layer.
  EXPECT_TRUE(std::holds_alternative<FfnWeights::Dense>(moe->weights.layers[1].ffn));
}

TEST(SessionBuilder, LoadRecordAndProfile) {
  const test::LoadRecordGuard guard;
  const TinyBundle tb = test::neutral_attention();
  testing::TempDir dir = tb.write();

  // The third argument is the profiling switch passed to the builder.
  auto off = open_session(dir.path(), "lfm/lfm2-1.2b", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->profile.has_value());
  EXPECT_FALSE(off->profiling);
  // A build sets LOAD_ON from its own profiling switch, even to false.
  EXPECT_FALSE(profile::LOAD_ON);
  // Written whatever the switch.
  EXPECT_GT(profile::LOAD.bundle_ms, 0.0);
  EXPECT_GT(profile::LOAD.materialize_ms, 0.0);
  // A CPU build makes no device copies, so the upload time stays zero.
  EXPECT_EQ(profile::LOAD.cuda_upload_ms, 0.0);

  // The same directory is reused for a second, profiled build, which overwrites the thread's
  // record.
  auto on = open_session(dir.path(), "lfm/lfm2-1.2b", true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->profiling);
  EXPECT_TRUE(profile::LOAD_ON);
  ASSERT_TRUE(on->profile.has_value());
  EXPECT_FALSE(on->profile->run.has_value());
  EXPECT_EQ(on->profile->label, on->compute_label);
  // The session's profile holds the load record's values as they stood after this build; run stays
  // empty until a run fills it.
  EXPECT_EQ(on->profile->load.bundle_ms, profile::LOAD.bundle_ms);
  EXPECT_EQ(on->profile->load.materialize_ms, profile::LOAD.materialize_ms);
  EXPECT_EQ(on->profile->load.cuda_upload_ms, 0.0);
  const RunProfile& t = on->timings;
  // No forward pass has run yet, so the listed run timings are still zero.
  EXPECT_EQ(t.prefill_ms + t.decode_ms + t.mixer_matmul_ms + t.ffn_matmul_ms + t.head_matmul_ms,
            0.0);
}

TEST(SessionBuilder, TokenizerIsOptional) {
  const test::LoadRecordGuard guard;
  const TinyBundle tb = test::neutral_attention();
  {
    testing::TempDir dir = tb.write();
    // A directory at the tokenizer's path counts as no tokenizer rather than an error, and the
    // build still succeeds.
    std::filesystem::create_directory(dir.path() / "tokenizer.json");  // a directory: no tokenizer
    auto s = open_session(dir.path(), "lfm/lfm2-1.2b");
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_FALSE(s->tokenizer.has_value());
  }
  {
    testing::TempDir dir = tb.write();
    test::write_text(dir.path() / "tokenizer.json", test::tokenizer_json({"<|im_end|>"}));
    auto s = open_session(dir.path(), "lfm/lfm2-1.2b");
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    ASSERT_TRUE(s->tokenizer.has_value());
    // The single stop id comes from the "<|im_end|>" token written by the helper.
    EXPECT_EQ(s->tokenizer->stop_ids, std::vector<std::uint32_t>{256});
  }
  {
    testing::TempDir dir = tb.write();
    test::write_text(dir.path() / "tokenizer.json", "{");
    auto s = open_session(dir.path(), "lfm/lfm2-1.2b");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::Format);
    const std::string prefix =
        "tokenizer.json load failed (" + (dir.path() / "tokenizer.json").string() + "): ";
    // The prefix includes the full path of the file that failed, so the message names which
    // bundle's tokenizer was unreadable.
    EXPECT_EQ(s.error().message.rfind(prefix, 0), 0u) << s.error().message;
  }
}

}  // namespace
}  // namespace vemo
