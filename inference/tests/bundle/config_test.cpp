// The config.json reader: field values and defaults, and the exact failure
// texts with their positions.
//
// Positions: lines count from 1 and are ended by line feeds only; the column is
// the number of bytes read on that line when reading stopped. For a string,
// literal, key or bracket that is the byte that ends it; a number is only known
// once the byte after it is read, but its position is its last digit; a
// syntax error is placed where the tokenizer stopped (at most the text's
// length); "trailing characters" points at the first byte after the record
// that is not space, tab, line feed or carriage return.
#include "bundle/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error/error.h"

namespace vemo {
namespace {

// The seven required model members with small values. bundle_text and the ModelConfig tests splice
// this into larger objects, and the duplicate-model case uses its length to compute a column.
constexpr std::string_view kModelRequired =
    R"("hidden_size":8,"num_layers":2,"num_attention_heads":2,"num_kv_heads":1,)"
    R"("intermediate_size":16,"vocab_size":10,"context_length":32)";

// A complete config.json; `model_extra` and `top_extra` are appended members.
std::string bundle_text(std::string_view model_extra = "", std::string_view top_extra = "") {
  // Top-level order is format, format_version, quantization, model, tensors, then top_extra. Later
  // tests find and replace these exact spellings by length; for example, "format_version":1 is 18
  // bytes.
  std::string s = R"({"format":"vemo-quant-bundle","format_version":1,"quantization":"q4",)";
  s += R"("model":{)";
  s += kModelRequired;
  if (!model_extra.empty()) s += cat(",", model_extra);
  s += R"(},"tensors":{})";
  if (!top_extra.empty()) s += cat(",", top_extra);
  s += "}";
  return s;
}

ModelConfig read_model(std::string_view model_extra) {
  auto r = BundleConfig::deserialize(bundle_text(model_extra));
  // Prints the error text when parsing fails.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // Returning a default ModelConfig on failure lets the caller's comparisons fail visibly instead
  // of dereferencing an empty Result.
  return r ? r->model : ModelConfig{};
}

TEST(BundleConfigTest, ReadsEveryField) {
  const std::string text = R"({
  "format": "vemo-quant-bundle",
  "format_version": 2,
  "quantization": "q4_group",
  "group_size_default": 64,
  "hadamard_seed": -1,
  "model": {
    "hidden_size": 2048, "num_layers": 3, "num_attention_heads": 8, "num_kv_heads": 2,
    "intermediate_size": 8192, "vocab_size": 262144, "context_length": 32768,
    "rope_theta": 1000000,
    "head_dim": 256,
    "layer_types": ["sliding_attention", "full_attention", "conv"],
    "num_kv_shared_layers": 1,
    "use_double_wide_mlp": true,
    "hidden_act": "gelu_pytorch_tanh",
    "num_experts": 4,
    "num_experts_per_tok": 2,
    "tie_word_embeddings": false,
    "conv_l_cache": 3,
    "sliding_window": 512,
    "partial_rotary_factor": 0.25,
    "global_head_dim": 512
  },
  "tensors": {"a": {"dtype": "f16", "shape": [2, 3]}, "b": 7}
})";
  auto r = BundleConfig::deserialize(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->format, "vemo-quant-bundle");
  EXPECT_EQ(r->format_version, 2u);
  EXPECT_EQ(r->quantization, "q4_group");
  EXPECT_EQ(r->group_size_default, 64u);
  // A negative seed shows that hadamard_seed is signed.
  EXPECT_EQ(r->hadamard_seed, std::optional<std::int64_t>(-1));
  const ModelConfig& m = r->model;
  EXPECT_EQ(m.hidden_size, 2048u);
  EXPECT_EQ(m.num_layers, 3u);
  EXPECT_EQ(m.num_attention_heads, 8u);
  EXPECT_EQ(m.num_kv_heads, 2u);
  EXPECT_EQ(m.intermediate_size, 8192u);
  EXPECT_EQ(m.vocab_size, 262144u);
  EXPECT_EQ(m.context_length, 32768u);
  // 1000000 is exactly representable as a float, so exact equality holds.
  EXPECT_EQ(m.rope_theta, 1000000.0f);
  EXPECT_EQ(m.head_dim, std::optional<std::uint64_t>(256));
  ASSERT_TRUE(m.layer_types.has_value());
  EXPECT_EQ(*m.layer_types,
            (std::vector<std::string>{"sliding_attention", "full_attention", "conv"}));
  EXPECT_EQ(m.num_kv_shared_layers, std::optional<std::uint64_t>(1));
  EXPECT_EQ(m.use_double_wide_mlp, std::optional<bool>(true));
  EXPECT_EQ(m.hidden_act, std::optional<std::string>("gelu_pytorch_tanh"));
  EXPECT_EQ(m.num_experts, std::optional<std::uint64_t>(4));
  EXPECT_EQ(m.num_experts_per_tok, std::optional<std::uint64_t>(2));
  EXPECT_EQ(m.tie_word_embeddings, std::optional<bool>(false));
  EXPECT_EQ(m.conv_l_cache, std::optional<std::uint64_t>(3));
  EXPECT_EQ(m.sliding_window, std::optional<std::uint64_t>(512));
  EXPECT_EQ(m.partial_rotary_factor, std::optional<float>(0.25f));
  EXPECT_EQ(m.global_head_dim, std::optional<std::uint64_t>(512));
  // Tensor entries are kept as raw JSON values of any shape, even a bare number like "b".
  ASSERT_EQ(r->tensors.size(), 2u);
  EXPECT_EQ(r->tensors.at("a"), nlohmann::json::parse(R"({"dtype":"f16","shape":[2,3]})"));
  EXPECT_EQ(r->tensors.at("b"), nlohmann::json(7));
}

TEST(BundleConfigTest, AbsentAndNullMembersTakeDefaults) {
  auto r = BundleConfig::deserialize(bundle_text());
  ASSERT_TRUE(r.has_value()) << r.error();
  // When the members are missing, group_size_default becomes 0 and hadamard_seed stays absent.
  EXPECT_EQ(r->group_size_default, 0u);
  EXPECT_FALSE(r->hadamard_seed.has_value());
  EXPECT_TRUE(r->tensors.empty());
  ModelConfig want;
  want.hidden_size = 8;
  want.num_layers = 2;
  want.num_attention_heads = 2;
  want.num_kv_heads = 1;
  want.intermediate_size = 16;
  want.vocab_size = 10;
  want.context_length = 32;
  // want starts from a default ModelConfig, so this also checks that every unset member keeps its
  // default.
  EXPECT_EQ(r->model, want);
  EXPECT_EQ(r->model.rope_theta, 10000.0f);

  // null is "no value" for every optional field.
  const ModelConfig nulls =
      read_model(R"("head_dim":null,"layer_types":null,"num_kv_shared_layers":null,)"
                 R"("use_double_wide_mlp":null,"hidden_act":null,"num_experts":null,)"
                 R"("num_experts_per_tok":null,"tie_word_embeddings":null,"conv_l_cache":null,)"
                 R"("sliding_window":null,"partial_rotary_factor":null,"global_head_dim":null)");
  // Giving every optional model member as null yields the same config as leaving them all out.
  EXPECT_EQ(nulls, want);

  auto seed = BundleConfig::deserialize(bundle_text("", R"("hadamard_seed":null)"));
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_FALSE(seed->hadamard_seed.has_value());
}

TEST(BundleConfigTest, IntegerRangeLimitsAreAccepted) {
  std::string text = bundle_text();
  // Each replace length is the size of the text it replaces: 18 bytes for "format_version":1 and
  // 15 for "hidden_size":8.
  text.replace(text.find(R"("format_version":1)"), 18, R"("format_version":4294967295)");
  text.replace(text.find(R"("hidden_size":8)"), 15, R"("hidden_size":18446744073709551615)");
  // Inserted before the final brace, so the seed becomes the last top-level member.
  text.insert(text.size() - 1, R"(,"hadamard_seed":-9223372036854775808)");
  auto lo = BundleConfig::deserialize(text);
  ASSERT_TRUE(lo.has_value()) << lo.error();
  EXPECT_EQ(lo->format_version, 4294967295u);
  // Each value is the extreme of its field's type: the u32 maximum, the u64 maximum and the i64
  // minimum.
  EXPECT_EQ(lo->model.hidden_size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(lo->hadamard_seed, std::numeric_limits<std::int64_t>::min());

  // The i64 maximum is accepted as well.
  auto hi = BundleConfig::deserialize(bundle_text("", R"("hadamard_seed":9223372036854775807)"));
  ASSERT_TRUE(hi.has_value()) << hi.error();
  EXPECT_EQ(hi->hadamard_seed, std::numeric_limits<std::int64_t>::max());

  // Marker and version are tested by the loader, not here; "-0" is the integer 0.
  std::string v3 = bundle_text();
  v3.replace(v3.find(R"("format_version":1)"), 18, R"("format_version":3)");
  // 19 is the length of "vemo-quant-bundle" with its quotes.
  v3.replace(v3.find(R"("vemo-quant-bundle")"), 19, R"("other")");
  // An integer -0 is accepted for an unsigned field as 0.
  v3.insert(v3.size() - 1, R"(,"group_size_default":-0)");
  auto other = BundleConfig::deserialize(v3);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->format_version, 3u);
  EXPECT_EQ(other->format, "other");
  EXPECT_EQ(other->group_size_default, 0u);
}

// Integers become 32-bit floats in one rounding step; numbers with a fraction or
// exponent go through a 64-bit float first. Each case below lands on a 32-bit
// rounding midpoint when taken the other way, so the two orders differ.
TEST(BundleConfigTest, FloatFieldsRoundLikeTheirJsonForm) {
  // ldexp gives exact powers of two, so every expected value below is exact.
  const float two60 = std::ldexp(1.0f, 60);
  const float two70 = std::ldexp(1.0f, 70);
  struct Case {
    const char* json;
    float want;
    float other_order;  // what the other conversion order would give
  };
  const Case cases[] = {
      // 2^60 + 2^36 + 1: just above the midpoint between 2^60 and 2^60 + 2^37.
      {"1152921573326323713", two60 + std::ldexp(1.0f, 37), two60},
      {"-1152921573326323713", -(two60 + std::ldexp(1.0f, 37)), -two60},
      // 2^63 + 2^39 + 1: above the signed range.
      {"9223372586610589697", std::ldexp(1.0f, 63) + std::ldexp(1.0f, 40), std::ldexp(1.0f, 63)},
      // 2^70 + 2^46 + 1: beyond 64 bits, still an integer.
      {"1180591691086155481089", two70 + std::ldexp(1.0f, 47), two70},
      // 1 + 2^-24 + 1e-28: the 64-bit float is exactly the midpoint, ties to even.
      {"1.0000000596046447753906250001", 1.0f, 1.0f + std::ldexp(1.0f, -23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A case whose two conversion orders agree could not tell them apart, so it is rejected up
    // front.
    ASSERT_NE(c.want, c.other_order);
    // Both float fields are checked, which shows that the required rope_theta and the optional
    // partial_rotary_factor convert the same way.
    const ModelConfig m = read_model(cat(R"("rope_theta":)", c.json));
    EXPECT_EQ(m.rope_theta, c.want);
    const ModelConfig p = read_model(cat(R"("partial_rotary_factor":)", c.json));
    EXPECT_EQ(p.partial_rotary_factor, std::optional<float>(c.want));
  }
  // "-0" is an integer, so it is the float +0.0; "-0.0" keeps its sign.
  const float from_int = read_model(R"("rope_theta":-0)").rope_theta;
  const float from_frac = read_model(R"("rope_theta":-0.0)").rope_theta;
  EXPECT_EQ(from_int, 0.0f);
  EXPECT_FALSE(std::signbit(from_int));
  EXPECT_EQ(from_frac, 0.0f);
  EXPECT_TRUE(std::signbit(from_frac));
  // The same rounding a plain conversion gives for ordinary values.
  EXPECT_EQ(read_model(R"("rope_theta":0.1)").rope_theta, static_cast<float>(0.1));
  // 16777217 is 2^24 + 1, exactly halfway between the floats 2^24 and 2^24 + 2; ties-to-even picks
  // 2^24.
  EXPECT_EQ(read_model(R"("rope_theta":16777217)").rope_theta, 16777216.0f);
  EXPECT_EQ(read_model(R"("rope_theta":-2)").rope_theta, -2.0f);
  // 1e39 is beyond the float range and becomes infinity rather than an error.
  EXPECT_EQ(read_model(R"("rope_theta":1e39)").rope_theta, std::numeric_limits<float>::infinity());
}

TEST(BundleConfigTest, ForeignMembersAreSkipped) {
  // Unknown members are skipped even when repeated or when they nest values under known names. Key
  // matching is case-sensitive, so "Hidden_size" and "FORMAT" are foreign too.
  auto r = BundleConfig::deserialize(
      bundle_text(R"("extra":[1,{"hidden_size":"x"}],"extra":null,"Hidden_size":"x")",
                  R"("notes":[{"format":5},[]],"notes":{"a":[true,false]},"FORMAT":1)"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->format, "vemo-quant-bundle");
  EXPECT_EQ(r->model.hidden_size, 8u);
}

TEST(BundleConfigTest, RepeatedTensorNameKeepsTheLaterEntry) {
  std::string text = bundle_text();
  // 12 is the length of "tensors":{}. Replacing it adds a second "w" entry that should replace the
  // first; inside a foreign value, the repeated key "k" keeps its last value instead of raising a
  // duplicate error.
  text.replace(text.find(R"("tensors":{})"), 12,
               R"("tensors":{"w":{"v":1},"x":[{"k":1,"k":2}],"w":{"v":2}})");
  auto t = BundleConfig::deserialize(text);
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_EQ(t->tensors.size(), 2u);
  EXPECT_EQ(t->tensors.at("w"), nlohmann::json::parse(R"({"v":2})"));
  EXPECT_EQ(t->tensors.at("x"), nlohmann::json::parse(R"([{"k":2}])"));
}

TEST(BundleConfigTest, ModelConfigReadsAlone) {
  // ModelConfig also parses as a top-level document of its own.
  auto m = ModelConfig::deserialize(cat("{", kModelRequired, R"(,"head_dim":64})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->hidden_size, 8u);
  EXPECT_EQ(m->head_dim, std::optional<std::uint64_t>(64));

  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"[8,2]", "invalid type: sequence, expected struct ModelConfig at line 1 column 1"},
      {R"({"hidden_size":8})", "missing field `num_layers` at line 1 column 17"},
      {cat("{", kModelRequired, "}\n,"), "trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) {
    auto r = ModelConfig::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The error text must match in full, including the position.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// what labels the failure message, text is the input, and error is the exact expected message.
struct ErrorCase {
  const char* what;
  std::string text;
  std::string error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto r = BundleConfig::deserialize(c.text);
    // An accepted text is reported and skipped, so error() is never read from a successful Result.
    if (r.has_value()) {
      ADD_FAILURE() << c.what << ": accepted " << c.text;
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.what << "\n  text: " << c.text;
  }
}

TEST(BundleConfigTest, MissingFields) {
  std::string no_tensors = bundle_text();
  // 13 is the length of ,"tensors":{}. Each missing top-level member is reported at the final
  // brace, whose column equals the text length because the text is one line.
  no_tensors.replace(no_tensors.find(R"(,"tensors":{})"), 13, "");
  std::string no_quant = bundle_text();
  no_quant.replace(no_quant.find(R"("quantization":"q4",)"), 20, "");
  // In {"model":{"num_layers":1}} the inner closing brace is byte 25, where model's first missing
  // member, in declaration order, is reported. In {"model":{}} it is byte 11. A type error in a
  // member that is present, at its last digit, comes before the missing-member check at the
  // object's end.
  expect_errors({
      {"empty object", "{}", "missing field `format` at line 1 column 2"},
      {"model lacks hidden_size and vocab_size: declaration order", R"({"model":{"num_layers":1}})",
       "missing field `hidden_size` at line 1 column 25"},
      {"model is read where it stands, before top-level members are missed", R"({"model":{}})",
       "missing field `hidden_size` at line 1 column 11"},
      {"tensors", no_tensors, cat("missing field `tensors` at line 1 column ", no_tensors.size())},
      {"quantization", no_quant,
       cat("missing field `quantization` at line 1 column ", no_quant.size())},
      {"a reading failure wins over a missing member", R"({"format":1})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
  });
}

TEST(BundleConfigTest, RepeatedOwnKeys) {
  // A duplicate is placed at the closing quote of the second key, before its value is read: column
  // 22 in the first case. Escaped keys compare after unescaping, and a null value still counts as
  // given. For model, the column is 10 bytes of {"model":{, then the required members, then 9
  // bytes of },"model".
  expect_errors({
      {"format twice", R"({"format":"a","format":"a"})",
       "duplicate field `format` at line 1 column 22"},
      {"escapes resolved before comparing", R"({"format":"a","\u0066ormat":"a"})",
       "duplicate field `format` at line 1 column 27"},
      {"null then null", R"({"model":{"head_dim":null,"head_dim":null}})",
       "duplicate field `head_dim` at line 1 column 36"},
      {"model twice", cat(R"({"model":{)", kModelRequired, R"(},"model":{}})"),
       cat("duplicate field `model` at line 1 column ", 10 + kModelRequired.size() + 9)},
  });
}

TEST(BundleConfigTest, TypeAndValueErrors) {
  // Wrong kinds of value give "invalid type", while integers out of range give "invalid value".
  // Floats are shown in a normalized form, so 1e3 prints as 1000.0, and strings are shown with
  // escapes. Numbers are placed at their last digit and strings at their closing quote: in
  // {"model":{"hidden_size":2048.0}} the final 0 is byte 30. A line feed starts a new line, and
  // columns restart there.
  expect_errors({
      {"size given a float", R"({"model":{"hidden_size":2048.0}})",
       "invalid type: floating point `2048.0`, expected u64 at line 1 column 30"},
      {"size given an exponent", R"({"model":{"hidden_size":1e3}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 27"},
      {"size given a negative", R"({"model":{"hidden_size":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"size beyond 64 bits", R"({"model":{"hidden_size":18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 44"},
      {"size given a string", R"({"model":{"hidden_size":"8"}})",
       "invalid type: string \"8\", expected u64 at line 1 column 27"},
      {"required size given null", R"({"model":{"hidden_size":null}})",
       "invalid type: null, expected u64 at line 1 column 28"},
      {"optional size given a bool", R"({"model":{"head_dim":true}})",
       "invalid type: boolean `true`, expected u64 at line 1 column 25"},
      {"version above 32 bits", R"({"format_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"version negative", R"({"format_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"seed above i64", R"({"hadamard_seed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"seed below i64", R"({"hadamard_seed":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 37"},
      {"seed given a float", R"({"hadamard_seed":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {"group size given null (it has a default, but is not optional)",
       R"({"group_size_default":null})", "invalid type: null, expected u64 at line 1 column 26"},
      {"rope_theta null", R"({"model":{"rope_theta":null}})",
       "invalid type: null, expected f32 at line 1 column 27"},
      {"rope_theta string", R"({"model":{"rope_theta":"x"})",
       "invalid type: string \"x\", expected f32 at line 1 column 26"},
      {"string shown with escapes", R"({"format_version":"a\"b\\\n\u0001é"})",
       "invalid type: string \"a\\\"b\\\\\\n\\u{1}é\", expected u32 at line 1 column 36"},
      {"string shown with invisible characters escaped",
       R"({"format_version":"\u0000\u0085x\u0301\u200b\u00a0"})",
       "invalid type: string \"\\0\\u{85}x\\u{301}\\u{200b}\\u{a0}\", expected u32 at line 1 "
       "column 51"},
      {"size given negative zero with a fraction", R"({"model":{"hidden_size":-0.0}})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 28"},
      {"size given a small exponent form", R"({"model":{"head_dim":1e2}})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 24"},
      {"format given an object", R"({"format":{"a":1}})",
       "invalid type: map, expected a string at line 1 column 11"},
      {"format given an array", R"({"format":[]})",
       "invalid type: sequence, expected a string at line 1 column 11"},
      {"bool given an integer", R"({"model":{"tie_word_embeddings":0}})",
       "invalid type: integer `0`, expected a boolean at line 1 column 33"},
      {"text list element", R"({"model":{"layer_types":["sliding_attention", 3]}})",
       "invalid type: integer `3`, expected a string at line 1 column 47"},
      {"text list given a string", R"({"model":{"layer_types":"conv"}})",
       "invalid type: string \"conv\", expected a sequence at line 1 column 30"},
      {"model given a number", R"({"model":5})",
       "invalid type: integer `5`, expected struct ModelConfig at line 1 column 10"},
      {"model given its array form", R"({"model":[8,2]})",
       "invalid type: sequence, expected struct ModelConfig at line 1 column 10"},
      {"tensors given an array", R"({"tensors":[]})",
       "invalid type: sequence, expected a map at line 1 column 12"},
      {"tensors given null", R"({"tensors":null})",
       "invalid type: null, expected a map at line 1 column 15"},
      {"top level a number", "  5",
       "invalid type: integer `5`, expected struct BundleConfig at line 1 column 3"},
      {"top level a string", R"("x")",
       "invalid type: string \"x\", expected struct BundleConfig at line 1 column 3"},
      {"top level in array form", R"(["vemo-quant-bundle",1])",
       "invalid type: sequence, expected struct BundleConfig at line 1 column 1"},
      {"position counts lines", "{\n  \"model\": {\n    \"num_layers\": -7\n  }\n}",
       "invalid value: integer `-7`, expected u64 at line 3 column 20"},
  });
}

TEST(BundleConfigTest, TrailingAndSyntaxErrors) {
  const std::string ok = bundle_text();
  expect_errors({
      {"text after the record", ok + " x",
       cat("trailing characters at line 1 column ", ok.size() + 2)},
      {"second value after whitespace", ok + "\r\n\t {}", "trailing characters at line 2 column 3"},
      {"form feed after the record", ok + " \f",
       cat("trailing characters at line 1 column ", ok.size() + 2)},
      {"vertical tab after the record", ok + "\n\v", "trailing characters at line 2 column 1"},
      {"empty text", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"cut after a member", R"({"format":"a",)",
       "syntax error while parsing object key - unexpected end of input; expected string "
       "literal at line 1 column 14"},
      {"bad literal on a later line", "{\"format\"\n:\n  tru}",
       "syntax error while parsing value - invalid literal at line 3 column 6"},
      {"malformed foreign value", R"({"x":[1,]})",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 9"},
      {"raw control character in a string", "{\"format\":\"a\nb\"}",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must "
       "be escaped to \\u000A or \\n at line 2 column 0"},
      {"ill-formed UTF-8", "{\"format\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
       "column 12"},
      {"ill-formed UTF-8 in a foreign key", "{\"x\xc3\":1}",
       "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; expected "
       "string literal at line 1 column 5"},
      {"ill-formed UTF-8 in a foreign value", "{\"x\":[\"\xed\xa0\x80\"]}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
       "column 9"},
      {"lone surrogate", R"({"format":"\ud800"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF at line 1 column 18"},
      {"number too large for a 64-bit float", R"({"x":1e400})",
       "number overflow parsing '1e400' at line 1 column 10"},
      {"nesting beyond 128 levels",
       cat(R"({"x":)", std::string(128, '['), std::string(128, ']'), "}"),
       "recursion limit exceeded at line 1 column 133"},
  });
  // 127 nested arrays inside the object are fine.
  auto deep = BundleConfig::deserialize(
      bundle_text("", cat(R"("x":)", std::string(127, '['), std::string(127, ']'))));
  EXPECT_TRUE(deep.has_value()) << deep.error();
}

}  // namespace
}  // namespace vemo
