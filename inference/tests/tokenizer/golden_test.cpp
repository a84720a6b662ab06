// The two real tokenizer files against the reference results recorded beside
// them: every encoding, decoding and lookup must come out exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "tiny.h"
#include "tokenizer/engine.h"

namespace vemo::tokenizer {
namespace {

using nlohmann::json;
using testing::encode_ok;

std::filesystem::path fixture_dir(const std::string& name) {
  return test::fixtures_dir() / "tokenizers" / name;
}

// Loaded once per test process: the gemma3 file is 33 MB.
const Tokenizer* fixture(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Tokenizer>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  auto tok = Tokenizer::from_file(fixture_dir(name) / "tokenizer.json");
  EXPECT_TRUE(tok.has_value()) << (tok ? "" : tok.error());
  if (!tok) return nullptr;
  return cache.emplace(name, std::make_unique<Tokenizer>(std::move(*tok))).first->second.get();
}

std::vector<json> read_lines(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::string show(const std::vector<std::uint32_t>& ids) {
  std::string s = "[";
  for (std::size_t k = 0; k < ids.size(); ++k) s += (k ? "," : "") + std::to_string(ids[k]);
  return s + "]";
}

// Checks every line of one golden file.
void check_file(const Tokenizer& tok, const std::filesystem::path& path) {
  const auto lines = read_lines(path);
  EXPECT_FALSE(lines.empty()) << path;
  for (const json& line : lines) {
    if (line.contains("lookup")) {
      const auto token = line["lookup"].get<std::string>();
      const auto got = tok.token_to_id(token);
      if (line["id"].is_null()) {
        EXPECT_FALSE(got.has_value()) << "lookup \"" << token << "\" gave " << *got;
      } else {
        ASSERT_TRUE(got.has_value()) << "lookup \"" << token << "\" found nothing";
        EXPECT_EQ(*got, line["id"].get<std::uint32_t>()) << "lookup \"" << token << "\"";
      }
      continue;
    }
    std::vector<std::uint32_t> ids;
    for (const json& v : line["ids"])
      ids.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    if (line.contains("text")) {
      const auto text = line["text"].get<std::string>();
      auto got = tok.encode(text);
      ASSERT_TRUE(got.has_value()) << "text: " << text << "\nerror: " << got.error();
      EXPECT_EQ(*got, ids) << "text: " << text << "\nexpected: " << show(ids)
                           << "\nactual:   " << show(*got);
    }
    auto decoded = tok.decode(ids, false);
    ASSERT_TRUE(decoded.has_value()) << "ids: " << show(ids) << "\nerror: " << decoded.error();
    EXPECT_EQ(*decoded, line["decoded"].get<std::string>()) << "ids: " << show(ids);
  }
}

class TokenizerGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenizerGolden, Golden) {
  VEMO_REQUIRE_FIXTURE(fixture_dir(GetParam()) / "tokenizer.json");
  const Tokenizer* tok = fixture(GetParam());
  ASSERT_NE(tok, nullptr);
  check_file(*tok, fixture_dir(GetParam()) / "golden.jsonl");
}

TEST_P(TokenizerGolden, ExtraGolden) {
  VEMO_REQUIRE_FIXTURE(fixture_dir(GetParam()) / "tokenizer.json");
  const Tokenizer* tok = fixture(GetParam());
  ASSERT_NE(tok, nullptr);
  check_file(*tok, fixture_dir(GetParam()) / "extra_golden.jsonl");
}

// One loaded tokenizer used from several threads at once gives every thread
// the reference results.
TEST_P(TokenizerGolden, SharedAcrossThreads) {
  VEMO_REQUIRE_FIXTURE(fixture_dir(GetParam()) / "tokenizer.json");
  const Tokenizer* tok = fixture(GetParam());
  ASSERT_NE(tok, nullptr);
  std::vector<json> cases;
  for (json& line : read_lines(fixture_dir(GetParam()) / "golden.jsonl")) {
    if (line.contains("text")) cases.push_back(std::move(line));
  }
  ASSERT_FALSE(cases.empty());
  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each thread walks the cases from its own starting point.
        for (std::size_t k = 0; k < cases.size(); ++k) {
          const json& c = cases[(k + static_cast<std::size_t>(t) * 7) % cases.size()];
          std::vector<std::uint32_t> ids;
          for (const json& v : c["ids"]) ids.push_back(v.get<std::uint32_t>());
          auto got = tok->encode(c["text"].get<std::string>());
          auto text = tok->decode(ids, false);
          if (!got || *got != ids || !text || *text != c["decoded"].get<std::string>()) {
            failures[static_cast<std::size_t>(t)] = c["text"].get<std::string>();
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerGolden, ::testing::Values("qwen3", "gemma3"));

// The split pattern of qwen3 takes letters of Unicode 15.0 to 16.0 for
// letters: such a letter and the "'s" after it are cut apart as after any
// letter. A letter of 17.0 is not one yet and goes with the apostrophe.
TEST(TokenizerUnicode16, Qwen3NewLettersBeforeSuffix) {
  VEMO_REQUIRE_FIXTURE(fixture_dir("qwen3") / "tokenizer.json");
  const Tokenizer* tok = fixture("qwen3");
  ASSERT_NE(tok, nullptr);
  auto joined = [&](const std::string& a, const std::string& b) {
    auto ids = encode_ok(*tok, a);
    const auto tail = encode_ok(*tok, b);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
  };
  for (const char* letter : {"\xF0\x91\xBC\x84",     // U+11F04 Kawi
                             "\xE1\xB2\x89",         // U+1C89 Cyrillic
                             "\xF0\x90\xB5\x90",     // U+10D50 Garay
                             "\xF0\x96\xB5\x83",     // U+16D43 Kirat Rai
                             "\xF0\xAE\xAF\xB0"}) {  // U+2EBF0 CJK extension I
    const std::string ch = letter;
    EXPECT_EQ(show(encode_ok(*tok, ch + "'s")), show(joined(ch, "'s"))) << ch;
    EXPECT_NE(show(encode_ok(*tok, ch + "'s")), show(joined(ch + "'", "s"))) << ch;
  }
  const std::string unicode17 = "\xF0\xB2\x8E\xB0";  // U+323B0
  EXPECT_EQ(show(encode_ok(*tok, unicode17 + "'s")), show(joined(unicode17 + "'", "s")));
}

}  // namespace
}  // namespace vemo::tokenizer
