// Embeddings and transcriptions through the C interface: which text is
// embedded, the exact number layout of the result, and the transcription
// placeholder's cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capi.h"

namespace vemo::capi_test {
namespace {

// Row r of the table is (r, -r) and ids are bytes, so the result shows which
// text was embedded: its mean byte value.
TEST(Embed, InputSelection) {
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 256; ++r) rows.push_back({float(r), -float(r)});
  TempDir dir = write_embedding_table(2, 256, rows);
  Model m(dir);
  struct Case {
    const char* input;
    const char* numbers;  // nullptr: "empty embedding input"
  } cases[] = {
      {"a", "97.0,-97.0"},  // not JSON: as it is
      {"ab", "97.5,-97.5"},
      {"  ", "32.0,-32.0"},            // only spaces: not JSON either
      {"\"ab\"", "97.5,-97.5"},        // a JSON string: its value
      {"\"a\\u0062\"", "97.5,-97.5"},  // ... unescaped
      {"{\"input\":\"a\"}", "97.0,-97.0"},
      {"{\"input\":[\"a\",\"b\"]}", "97.0,-97.0"},  // the first element only
      {"{\"x\":1,\"input\":[\"ab\"]}", "97.5,-97.5"},
      {"{\"input\":\"a\"}  x", "80.1875,-80.1875"},  // trailing text: not JSON
      {"{\"input\":[1,\"a\"]}", nullptr},
      {"{\"input\":[]}", nullptr},
      {"{\"input\":{\"input\":\"a\"}}", nullptr},
      {"{\"text\":\"a\"}", nullptr},
      {"[\"a\"]", nullptr},
      {"42", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"\"\"", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const Out out = embed(m, c.input);
    if (c.numbers == nullptr) {
      EXPECT_EQ(out.rc, -1) << c.input;
      EXPECT_EQ(last_error(), "empty embedding input") << c.input;
      continue;
    }
    EXPECT_EQ(out.rc, 0) << c.input << ": " << last_error().value_or("");
    EXPECT_EQ(out.text, embedding_json(c.numbers)) << c.input;
  }
}

// Each 32-bit value is widened to 64 bits and written in the shortest digits
// that read back as that value: plain notation for decimal exponents -5 to 15,
// the exponent form outside, null for what is not finite.
TEST(Embed, NumberLayout) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, const char*>> values = {
      {0.1f, "0.10000000149011612"},
      {1.2e-5f, "0.000012000000424450263"},
      {1e-6f, "9.999999974752427e-7"},
      {1.5e16f, "1.5000000408846336e+16"},
      {250.0f, "250.0"},
      {-0.0f, "0.0"},  // the mean's sum starts from +0.0 (-0.0 itself: internal tests)
      {0.0f, "0.0"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<float>::denorm_min(), "1.401298464324817e-45"},
      {1e15f, "999999986991104.0"},
      {1e16f, "1.0000000272564224e+16"},
      {123456789012345680000.0f, "1.2345678955701443e+20"},
      {-2.75f, "-2.75"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e+38"},
  };
  std::vector<float> row;
  std::string expected;
  for (const auto& [v, text] : values) {
    row.push_back(v);
    expected += (expected.empty() ? "" : ",") + std::string(text);
  }
  // Vocabulary 4: the text "A" (byte 65) is id 1, a single row, so the mean is
  // the row itself.
  TempDir dir = write_embedding_table(row.size(), 4, {{}, row});
  Model m(dir);
  const Out out = embed(m, "A");
  EXPECT_EQ(out.rc, 0) << last_error().value_or("");
  EXPECT_EQ(out.text, embedding_json(expected));
}

// A tokenizer may give ids at or beyond the configured vocabulary; the row
// read is the id modulo the vocabulary. The chain's row 22 is (2, -1, 0, ...),
// every other row (1, 0, ...); "z" is id 122.
TEST(Embed, IdsReducedModuloTheVocabulary) {
  Chain chain = tokenizer_chain(22, std::nullopt);
  chain.config_vocab = 100;
  TempDir dir = write_chain(chain);
  Model m(dir);
  const Out out = embed(m, "z");
  EXPECT_EQ(out.rc, 0) << last_error().value_or("");
  EXPECT_EQ(out.text, embedding_json("2.0,-1.0,0.0,0.0,0.0,0.0,0.0,0.0"));
}

TEST(Transcribe, Cases) {
  TempDir dir = write_chain(Chain{});  // vocabulary 259
  Model m(dir);
  std::vector<std::uint8_t> hundred;
  std::string thirty_two;
  for (int k = 0; k < 50; ++k) {
    hundred.push_back(static_cast<std::uint8_t>(k));
    hundred.push_back(0);
    if (k < 32) thirty_two += (k ? " t" : "t") + std::to_string(k);
  }
  struct Case {
    std::vector<std::uint8_t> pcm;
    const char* text;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {{0x01, 0x00, 0xFF, 0xFF}, "t1 t1", nullptr},  // 1 and -1
      {{0x00, 0x80}, "t134", nullptr},               // -32768 -> 32768 mod 259
      {{0x03, 0x01}, "t0", nullptr},                 // 259 mod 259
      {hundred, thirty_two.c_str(), nullptr},        // the first 32 samples only
      {{}, nullptr, "empty pcm"},
      {{0x01}, nullptr, "invalid param: pcm too short"},
      {{0x01, 0x00, 0x02}, nullptr, "format: pcm16 length must be even"},
  };
  for (const Case& c : cases) {
    const Out out = transcribe(m, c.pcm);
    if (c.text == nullptr) {
      EXPECT_EQ(out.rc, -1);
      EXPECT_EQ(last_error(), c.error);
      continue;
    }
    EXPECT_EQ(out.rc, 0) << last_error().value_or("");
    EXPECT_EQ(out.text, transcription_json(c.text));
  }

  // Whatever is passed as `reserved` is never read.
  const std::uint8_t pcm[] = {0x01, 0x00, 0xFF, 0xFF};
  int something = 7;
  for (const void* reserved :
       {static_cast<const void*>(nullptr), static_cast<const void*>(&something),
        reinterpret_cast<const void*>(std::uintptr_t{0xdead})}) {
    char out[64];
    ASSERT_EQ(vemo_transcribe(m, pcm, sizeof pcm, reserved, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), transcription_json("t1 t1"));
  }
}

}  // namespace
}  // namespace vemo::capi_test
