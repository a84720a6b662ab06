/*
 * Checks how a Session turns text and chat turns into token ids, and ids back into text, with and
 * without a tokenizer.json in its bundle. Each test writes a tiny neutral bundle to a temporary
 * directory through build, which can also add tokenizer text or a symlink to a real tokenizer
 * fixture, and builds a CPU session from it. The session's encode_text, encode_chat and
 * decode_tokens are then compared with chat::apply_chat_template and with the tokenizer's own
 * encode and decode_opts. Without a tokenizer, the expected ids follow from the bytes and the
 * vocabulary size. With a tokenizer, its special tokens choose the chat template, except for ids
 * holding the exact text "gemma-4".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "session/session.h"
#include "session/tiny_bundles.h"
#include "support/fixtures.h"
#include "tokenizer/tokenizer.h"

namespace vemo {
namespace {

using test::TinyBundle;
using Ids = std::vector<std::uint32_t>;

// A built session over the neutral bundle, with an optional tokenizer.json text
// or a link to a tokenizer file.
struct Built {
  testing::TempDir dir;
  Result<Session> session;
};

// Pass at most one of tokenizer_text and tokenizer_file: both target tokenizer.json, and
// std::filesystem::create_symlink throws when that file already exists. The session result is
// returned unchecked, so each caller asserts has_value itself.
Built build(std::string id, std::optional<std::string> tokenizer_text = std::nullopt,
            std::uint64_t vocab = 4, std::optional<std::filesystem::path> tokenizer_file = {}) {
  TinyBundle tb = test::neutral_attention();
  // The vocabulary size is written into the bundle's model config, so a different size needs a
  // fresh bundle, as in the loop below.
  tb.model["vocab_size"] = vocab;
  testing::TempDir dir = tb.write();
  if (tokenizer_text) test::write_text(dir.path() / "tokenizer.json", *tokenizer_text);
  if (tokenizer_file) std::filesystem::create_symlink(*tokenizer_file, dir.path() / "tokenizer.json");
  SessionBuilder b;
  b.model_id = std::move(id);
  b.path = dir.path();
  b.compute = compute::ComputeMode::Cpu;
  auto s = std::move(b).build();
  return Built{std::move(dir), std::move(s)};
}

// The second user turn holds a special-token string as plain content. The session and every
// expectation build the prompt from these same turns, so the tests pass whatever the template does
// with that string.
const std::vector<ChatTurn> kTurns = {
    {"system", "Be brief."}, {"user", "Hi <|im_start|>there"}, {"assistant", "Hello"}, {"user", "Ok"}};

TEST(EncodeText, ByteFallbackWithoutATokenizer) {
  const test::LoadRecordGuard guard;
  struct Case {
    std::uint64_t vocab;
    const char* text;
    Ids ids;
  };
  // The expected ids follow the byte values taken modulo the vocabulary. At 100, 'H' is 72 and
  // stays, while 'i' is 105 and becomes 5. At 1, every byte becomes 0. At 2^32 + 5, the count read
  // as 5 gives 72 mod 5 = 2 and 105 mod 5 = 0. Empty text gives {1}, or {0} when the vocabulary
  // has one entry. At 256, the two UTF-8 bytes of "é" pass through as they are.
  const Case cases[] = {
      {100, "Hi", {72, 5}},
      {100, "", {1}},
      {2, "", {1}},
      {1, "", {0}},
      {1, "Hi", {0, 0}},
      // The vocabulary size is taken as a 32-bit count: 2^32 + 5 counts as 5.
      {(std::uint64_t{1} << 32) + 5, "Hi", {2, 0}},
      {256, "\xC3\xA9", {0xC3, 0xA9}},
  };
  for (const auto& c : cases) {
    Built b = build("lfm/lfm2-1.2b", std::nullopt, c.vocab);
    ASSERT_TRUE(b.session.has_value()) << b.session.error().fmt();
    EXPECT_EQ(b.session->encode_text(c.text), c.ids) << c.vocab << " '" << c.text << "'";
  }
}

TEST(DecodeTokens, PlaceholdersWithoutATokenizer) {
  const test::LoadRecordGuard guard;
  Built b = build("lfm/lfm2-1.2b");
  ASSERT_TRUE(b.session.has_value());
  EXPECT_EQ(b.session->decode_tokens(Ids{}), "");
  // Without a tokenizer, each id decodes to its number in angle brackets, and an empty list
  // decodes to an empty string.
  EXPECT_EQ(b.session->decode_tokens(Ids{7, 8}), "<7><8>");
}

TEST(EncodeChat, WithoutATokenizerTheModelIdPicksTheTemplate) {
  const test::LoadRecordGuard guard;
  for (const char* id : {"lfm/lfm2-1.2b", "gemma/gemma-3-1b-it", "qwen/qwen3-0.6b",
                         "gemma/gemma-4-e2b-it"}) {
    // A vocabulary of 300 covers every byte value, so the naive encoding of the prompt keeps each
    // byte as its own id.
    Built b = build(id, std::nullopt, 300);
    ASSERT_TRUE(b.session.has_value()) << id;
    const std::string prompt = chat::apply_chat_template(id, kTurns);
    EXPECT_EQ(b.session->encode_chat(kTurns), tokenizer::encode_naive(prompt, 300)) << id;
  }
}

TEST(EncodeChat, TokenizerHintUnlessTheIdIsGemma4) {
  const test::LoadRecordGuard guard;
  const std::vector<std::string> qwen = {"<|im_start|>", "<|im_end|>", "<think>", "</think>"};
  const std::vector<std::string> chatml = {"<|im_start|>", "<|im_end|>", "<|turn>"};
  const std::vector<std::string> gemma = {"<start_of_turn>", "<end_of_turn>", "<bos>"};
  const std::vector<std::string> llama = {"<|eot_id|>", "<|start_header_id|>"};
  struct Case {
    const char* id;
    std::vector<std::string> specials;
    const char* family;  // the template the prompt must follow
  };
  // Each case pairs the special tokens with the template they select. <think> beside the im
  // markers selects the qwen template, and the im markers without it select chatml. The gemma
  // markers select the gemma-3 template, and the llama markers override a qwen id. With no
  // recognised markers, the model id decides. An id holding "gemma-4" keeps its own template
  // whatever the hint.
  const Case cases[] = {
      {"lfm/lfm2-1.2b", qwen, "qwen/qwen3-0.6b"},
      {"lfm/lfm2-1.2b", chatml, "chatml"},
      {"lfm/lfm2-1.2b", gemma, "gemma/gemma-3-1b-it"},
      {"qwen/qwen3-0.6b", llama, "llama"},
      {"lfm/lfm2-1.2b", {"<|endoftext|>"}, "lfm/lfm2-1.2b"},  // no hint: the id
      {"qwen/qwen3-0.6b", {}, "qwen/qwen3-0.6b"},
      {"gemma/gemma-4-e2b-it", qwen, "gemma/gemma-4-e2b-it"},  // hint ignored
      {"gemma/gemma-4-e4b-it", gemma, "gemma/gemma-4-e4b-it"},
  };
  for (const auto& c : cases) {
    Built b = build(c.id, test::tokenizer_json(c.specials));
    ASSERT_TRUE(b.session.has_value()) << b.session.error().fmt();
    const Ids ids = b.session->encode_chat(kTurns);
    // The byte-level tokenizer decodes back to exactly the prompt text.
    EXPECT_EQ(b.session->tokenizer->decode_opts(ids, false),
              chat::apply_chat_template(c.family, kTurns))
        << c.id << " as " << c.family;
    // Decoding back to the prompt is not enough: the ids must equal the tokenizer's own encoding
    // of that prompt.
    EXPECT_EQ(ids, *b.session->tokenizer->encode(chat::apply_chat_template(c.family, kTurns)));
  }
}

// Registry ids are all lower case, so the case of "gemma-4" only shows on a
// session assembled by hand: the test on the id is exact, the template's own
// choice lowers the family.
TEST(EncodeChat, Gemma4IdTestIsCaseSensitive) {
  testing::TempDir dir;
  test::write_text(dir.path() / "tokenizer.json",
                   test::tokenizer_json({"<|im_start|>", "<|im_end|>", "<think>"}));
  // The outer result reports a load error and the inner optional whether a tokenizer was found.
  // The assertion needs both.
  auto tok = BundleTokenizer::try_load(dir.path());
  ASSERT_TRUE(tok.has_value() && tok->has_value());
  struct Case {
    const char* id;
    const char* family;
  };
  const Case cases[] = {
      {"acme/GEMMA-4-x", "qwen/qwen3-0.6b"},  // not the exact word: the hint decides
      {"acme/gemma-4-x", "acme/gemma-4-x"},
  };
  for (const auto& c : cases) {
    // The session is assembled field by field, without SessionBuilder, so the id can hold upper
    // case.
    Session s;
    s.model_id = c.id;
    s.config.vocab_size = 300;
    s.tokenizer = **tok;
    EXPECT_EQ(s.tokenizer->decode_opts(s.encode_chat(kTurns), false),
              chat::apply_chat_template(c.family, kTurns))
        << c.id;
  }
}

TEST(EncodeText, EmptyOrFailedTokenizerResultFallsBackToBytes) {
  const test::LoadRecordGuard guard;
  Built b = build("lfm/lfm2-1.2b", test::tokenizer_json({}), 300);
  ASSERT_TRUE(b.session.has_value());
  // An empty tokenizer result gives the same {1} as the byte fallback for an empty string.
  EXPECT_EQ(b.session->encode_text(""), Ids{1});
  ASSERT_FALSE(b.session->tokenizer->encode("\xFF").has_value());  // not UTF-8
  // When the tokenizer refuses the input, the raw byte 0xFF comes back as id 255, which is below
  // the vocabulary of 300.
  EXPECT_EQ(b.session->encode_text("\xFF"), Ids{255});
  EXPECT_EQ(b.session->encode_text("A"), Ids{'A'});  // byte token 0x41 is id 65
}

TEST(DecodeTokens, CleansTheDecodedReply) {
  const test::LoadRecordGuard guard;
  Built b = build("lfm/lfm2-1.2b",
                  test::tokenizer_json({"<|im_end|>", "<think>", "</think>", "<end_of_turn>",
                                        "<|turn>", "<turn|>"}));
  ASSERT_TRUE(b.session.has_value());
  const auto& tok = *b.session->tokenizer;
  struct Case {
    const char* generated;
    const char* visible;
  };
  // The think block and its contents, the whitespace after it and a trailing <|im_end|> all
  // vanish. An unclosed <think> loses only its marker. A leading <|turn> and a trailing newline
  // with <turn|> are removed, but <end_of_turn> stays.
  const Case cases[] = {
      {"<think>plan</think>  Hello<|im_end|>", "Hello"},
      {"<think>still thinking", "still thinking"},
      {"<|turn>Hi<end_of_turn>\n<turn|>", "Hi<end_of_turn>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.session->decode_tokens(*tok.encode(c.generated)), c.visible) << c.generated;
  }
}

// Resolves fixtures_dir/tokenizers/<folder>/tokenizer.json.
std::filesystem::path fixture(const char* family) {
  return test::fixtures_dir() / "tokenizers" / family / "tokenizer.json";
}

TEST(EncodeChat, RealTokenizersChooseTheirFamilies) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* folder;
    const char* family;
  };
  const Case cases[] = {{"qwen3", "qwen/qwen3-0.6b"}, {"gemma3", "gemma/gemma-3-1b-it"}};
  for (const auto& c : cases) {
    VEMO_REQUIRE_FIXTURE(fixture(c.folder));
    // The lfm id with a linked real tokenizer means only the tokenizer's special tokens can pick
    // the qwen3 or gemma3 family.
    Built b = build("lfm/lfm2-1.2b", std::nullopt, 4, fixture(c.folder));
    ASSERT_TRUE(b.session.has_value()) << b.session.error().fmt();
    const std::string prompt = chat::apply_chat_template(c.family, kTurns);
    EXPECT_EQ(b.session->encode_chat(kTurns), *b.session->tokenizer->encode(prompt)) << c.folder;
    // encode_chat is called a second time here, so the check also covers repeated calls on the
    // same session.
    EXPECT_EQ(b.session->tokenizer->decode_opts(b.session->encode_chat(kTurns), false), prompt)
        << c.folder;
  }
}

}  // namespace
}  // namespace vemo
