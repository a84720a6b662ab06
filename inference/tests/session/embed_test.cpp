// Embedding (mean of the token-embedding rows) and the transcription
// placeholder, at the engine's level. Bundles have no tokenizer, so a text's
// ids are its bytes modulo the vocabulary size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multimodal/multimodal.h"
#include "session/hand_session.h"
#include "session/session.h"
#include "session/tiny_bundles.h"

namespace vemo {
namespace {

using test::TinyBundle;
using test::hand::bits;

constexpr std::uint64_t kHidden = 3, kVocab = 16;

// No layers; embedding row r holds values that differ in their low bits, so a
// changed order of additions or a division in place of the reciprocal shows.
TinyBundle table_bundle(std::uint64_t rows = kVocab) {
  TinyBundle b;
  b.model = test::base_model(0);
  b.model["hidden_size"] = kHidden;
  b.model["vocab_size"] = kVocab;
  std::vector<float> table(rows * kHidden);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0.1f * static_cast<float>(i) + 0.013f;
  b.tensors["token_embd.weight"] = table;
  b.tensors["output.weight"] = std::vector<float>(kVocab * kHidden, 0.5f);
  b.tensors["output_norm.weight"] = std::vector<float>(kHidden, 1.0f);
  return b;
}

// With `tokenizer`, a byte-level tokenizer.json: ids are the bytes themselves,
// not reduced by the vocabulary size before they reach the embedding.
Result<Session> build(const TinyBundle& tb, bool tokenizer = false) {
  const test::LoadRecordGuard guard;
  return test::build_session(tb, "lfm/lfm2-1.2b", {.tokenizer = tokenizer});
}

std::vector<float> row(const TinyBundle& tb, std::uint64_t r) {
  const auto& t = tb.values("token_embd.weight");
  return {t.begin() + static_cast<std::ptrdiff_t>(r * kHidden),
          t.begin() + static_cast<std::ptrdiff_t>((r + 1) * kHidden)};
}

TEST(EmbedText, MeanOfRowsInOrderTimesTheReciprocal) {
  const TinyBundle tb = table_bundle();
  auto s = build(tb);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();

  auto same = s->embed_text(std::string("\x07\x07", 2));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(bits(*same), bits(row(tb, 7)));  // (r + r) * 0.5 is r exactly

  // ((row 1 + row 2) + row 3) * (1/3 in single precision), element by element.
  auto three = s->embed_text("\x01\x02\x03");
  ASSERT_TRUE(three.has_value());
  const float third = 1.0f / 3.0f;
  std::vector<float> want(kHidden);
  for (std::uint64_t j = 0; j < kHidden; ++j) {
    want[j] = ((row(tb, 1)[j] + row(tb, 2)[j]) + row(tb, 3)[j]) * third;
  }
  EXPECT_EQ(bits(*three), bits(want));
}

TEST(EmbedText, IdsBeyondTheVocabularyWrap) {
  const TinyBundle tb = table_bundle();
  auto s = build(tb, /*tokenizer=*/true);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  // The byte 18 is id 18 = vocab_size + 2: row 2.
  ASSERT_EQ(s->encode_text(std::string(1, static_cast<char>(kVocab + 2))),
            std::vector<std::uint32_t>{kVocab + 2});
  auto wrapped = s->embed_text(std::string(1, static_cast<char>(kVocab + 2)));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(bits(*wrapped), bits(row(tb, 2)));
}

TEST(EmbedText, RowsBeyondTheTableAndEmptyWidths) {
  // A table of 4 rows under a vocabulary of 16: ids 0-3 embed, 4 (the first
  // row past the end) and anything above cannot be read.
  auto short_table = build(table_bundle(4));
  ASSERT_TRUE(short_table.has_value()) << short_table.error().fmt();
  struct Case {
    std::string text;
    const char* message;  // null: embeds
  };
  const Case cases[] = {
      {"\x03", nullptr},
      {std::string("\x00\x03", 2), nullptr},
      {"\x04", "embedding row 4 of token 4 lies beyond the 4 rows of the table"},
      {"\x01\x04", "embedding row 4 of token 4 lies beyond the 4 rows of the table"},
      {"\x01\x09", "embedding row 9 of token 9 lies beyond the 4 rows of the table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto r = short_table->embed_text(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Format);
    EXPECT_EQ(r.error().message, c.message);
  }

  // A hidden size no table could hold is refused before anything is allocated.
  auto huge = build(table_bundle());
  ASSERT_TRUE(huge.has_value());
  huge->config.hidden_size = std::uint64_t{1} << 62;
  auto refused = huge->embed_text("a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "embedding row 1 of token 1 lies beyond the 0 rows of the table");

  // hidden_size 0 gives an empty vector; a vocabulary of 0 reduces no id.
  huge->config.hidden_size = 0;
  auto empty = huge->embed_text("abc");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  huge->config.vocab_size = 0;
  auto no_vocab = huge->embed_text("abc");
  ASSERT_FALSE(no_vocab.has_value());
  EXPECT_EQ(no_vocab.error().kind, ErrorKind::Format);
}

TEST(Transcribe, PseudoTokensOfTheFirstSamples) {
  struct Case {
    std::vector<std::uint8_t> pcm;
    std::uint32_t vocab;
    const char* text;  // nullptr: fails with `kind` and `message`
    ErrorKind kind;
    const char* message;
  };
  std::vector<std::uint8_t> hundred(100);
  for (std::size_t i = 0; i < hundred.size(); i += 2) hundred[i] = static_cast<std::uint8_t>(i / 2);
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += (i ? " t" : "t") + std::to_string(i);
  const std::vector<Case> cases = {
      {{}, 100, nullptr, ErrorKind::InvalidParam, "pcm too short"},
      {{0x01}, 100, nullptr, ErrorKind::InvalidParam, "pcm too short"},
      {{0x01, 0x00, 0x02}, 100, nullptr, ErrorKind::Format, "pcm16 length must be even"},
      {{0x00, 0x80}, 32000, "t768", ErrorKind::Format, ""},  // -32768 -> 32768 mod 32000
      {{0x00, 0x80, 0x05, 0x00}, 0, "t0 t0", ErrorKind::Format, ""},  // modulo max(0, 1)
      {{0x01, 0x00, 0xFF, 0xFF}, 2, "t1 t1", ErrorKind::Format, ""},  // 1 and -1
      {{0x34, 0x12}, 65536, "t4660", ErrorKind::Format, ""},          // low byte first
      {hundred, 1000, thirty_two.c_str(), ErrorKind::Format, ""},    // 32 samples at most
  };
  for (const auto& c : cases) {
    auto r = multimodal::asr_transcribe_pcm16le(c.pcm, c.vocab);
    if (c.text == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.pcm.size();
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      EXPECT_EQ(*r, c.text);
    }
  }
}

TEST(Transcribe, SessionPassesItsVocabulary) {
  auto s = build(table_bundle());
  ASSERT_TRUE(s.has_value());
  const std::uint8_t pcm[2] = {0x11, 0x00};  // 17 mod 16
  auto r = s->transcribe_pcm16le(pcm);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "t1");
}

}  // namespace
}  // namespace vemo
