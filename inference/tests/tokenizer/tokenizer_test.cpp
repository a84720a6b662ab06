// BundleTokenizer: loading from a bundle folder, stop ids, encoding and
// decoding with their fallbacks, the family guess, and the two helpers for
// bundles without a tokenizer.
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "tiny.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using tokenizer::testing::json;
using tokenizer::testing::Tiny;
using Ids = std::vector<std::uint32_t>;

// A fresh folder under the system temp folder, removed at the end of the test.
struct TempDir {
  fs::path path;
  // Each instance gets a folder named from the process id and a per-process counter, so tests in
  // one run and test processes running side by side never share a folder.
  TempDir() {
    // Shared by every TempDir in the process; being atomic keeps names distinct even if tests
    // construct folders from several threads.
    static std::atomic<int> counter{0};
    path = fs::temp_directory_path() /
           ("vemo_tok_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(path);
  }
  // The error_code overload of remove_all is used so a failed cleanup cannot throw out of a
  // destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Binary mode writes the text byte for byte with no newline translation; an existing file of
  // that name is overwritten.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// Builds a BundleTokenizer straight from the Tiny document's loaded tokenizer, with no bundle
// folder on disk, so stop ids and hints can be checked in memory.
BundleTokenizer wrap(const Tiny& t) {
  return BundleTokenizer::wrap(t.load());
}

// try_load distinguishes absence from failure: an empty folder, a directory named tokenizer.json,
// a dangling symlink and a missing folder all give a successful result holding no tokenizer, not
// an error.
TEST(BundleTokenizerLoad, AbsentWithoutError) {
  TempDir empty;
  auto none = BundleTokenizer::try_load(empty.path);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  TempDir with_dir;
  fs::create_directory(with_dir.path / "tokenizer.json");
  auto dir = BundleTokenizer::try_load(with_dir.path);
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->has_value());

  TempDir dangling;
  fs::create_symlink(dangling.path / "missing.json", dangling.path / "tokenizer.json");
  auto link = BundleTokenizer::try_load(dangling.path);
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->has_value());

  auto no_folder = BundleTokenizer::try_load("/nonexistent-vemo-folder");
  ASSERT_TRUE(no_folder.has_value());
  EXPECT_FALSE(no_folder->has_value());
}

// The symlink is followed to the real file; "<|im_end|>" is vocabulary entry 0, so the single stop
// id is 0.
TEST(BundleTokenizerLoad, LoadsThroughSymlink) {
  TempDir d;
  Tiny t({"<|im_end|>"});
  d.write("real.json", t.doc.dump());
  fs::create_symlink(d.path / "real.json", d.path / "tokenizer.json");
  auto tok = BundleTokenizer::try_load(d.path);
  ASSERT_TRUE(tok.has_value()) << tok.error().fmt();
  ASSERT_TRUE(tok->has_value());
  EXPECT_EQ((*tok)->stop_ids, Ids{0});
}

// Both a malformed file and an unsupported decoder are reported as Format errors whose message
// carries the full file path and then the parser's detail.
TEST(BundleTokenizerLoad, Failures) {
  struct Case {
    std::string content;
    std::string detail;
  };
  Tiny unknown({"a"});
  unknown.doc["decoder"] = {{"type", "WordPiece"}};
  const std::vector<Case> cases = {
      {"{", "invalid JSON at line 1 column 2: expected a string"},
      {unknown.doc.dump(), "unsupported decoder \"WordPiece\""},
  };
  for (const Case& c : cases) {
    TempDir d;
    d.write("tokenizer.json", c.content);
    auto r = BundleTokenizer::try_load(d.path);
    ASSERT_FALSE(r.has_value()) << c.detail;
    EXPECT_EQ(r.error().kind, ErrorKind::Format);
    EXPECT_EQ(r.error().message, "tokenizer.json load failed (" +
                                     (d.path / "tokenizer.json").string() + "): " + c.detail);
  }
}

// The folder name holds a byte that is not valid UTF-8; the expected message shows it replaced by
// the UTF-8 replacement character while the rest of the path is kept as is.
TEST(BundleTokenizerLoad, PathShownAsUtf8) {
  TempDir d;
  const fs::path odd = d.path / "bad\xFFname";
  fs::create_directories(odd);
  std::ofstream(odd / "tokenizer.json") << "{";
  auto r = BundleTokenizer::try_load(odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "tokenizer.json load failed (" + d.path.string() +
                                   "/bad\xEF\xBF\xBDname/tokenizer.json): invalid JSON at line 1 "
                                   "column 2: expected a string");
}

TEST(BundleTokenizerStops, CollectionRules) {
  {
    // Added token that also encodes to itself: listed once.
    Tiny t({"a"});
    t.add_token(50, "<|im_end|>", {{"special", true}});
    EXPECT_EQ(wrap(t).stop_ids, Ids{50});
  }
  {
    // "</s>" is a vocabulary entry that encodes to four ids: found by lookup only.
    Tiny t({"</s>", "<", "/", "s", ">"}, false);
    t.doc["model"]["ignore_merges"] = false;
    const BundleTokenizer b = wrap(t);
    EXPECT_EQ(b.inner().encode("</s>").value(), (Ids{1, 2, 3, 4}));
    EXPECT_EQ(b.stop_ids, Ids{0});
  }
  {
    // Every marker encodes to the one fused unknown id: that id stops.
    Tiny t({"<unk>", "a"}, false);
    t.doc["model"]["unk_token"] = "<unk>";
    t.doc["model"]["fuse_unk"] = true;
    EXPECT_EQ(wrap(t).stop_ids, Ids{0});
  }
  {
    // Within one marker the looked-up id comes before the id of its encoding:
    // "<eos>" is entry 1, but its normalized text "Q" encodes to entry 0.
    Tiny t({"Q", "<eos>"}, false);
    t.doc["normalizer"] = {
        {"type", "Replace"}, {"pattern", {{"String", "<eos>"}}}, {"content", "Q"}};
    const BundleTokenizer b = wrap(t);
    EXPECT_EQ(b.inner().encode("<eos>").value(), Ids{0});
    EXPECT_EQ(b.stop_ids, (Ids{1, 0}));
  }
  {
    // Nothing found: no stop ids at all.
    Tiny t({"a"}, false);
    const BundleTokenizer b = wrap(t);
    EXPECT_TRUE(b.stop_ids.empty());
    // Checks ids past the one-entry vocabulary too, so is_stop cannot be true for any id when
    // stop_ids is empty.
    for (std::uint32_t id = 0; id < 64; ++id) EXPECT_FALSE(b.is_stop(id));
  }
  {
    // Marker order first, then the added-token table, which can carry a
    // second id for the same text.
    Tiny t({"</s>", "<eos>"});
    t.add_token(40, "<|end|>");
    t.add_token(41, "<|end|>");
    t.add_token(42, "<other>");
    const BundleTokenizer b = wrap(t);
    // "</s>" and "<eos>" give vocabulary ids 0 and 1 in marker order, then both table entries for
    // "<|end|>" follow; "<other>" is no marker, so 42 is left out.
    EXPECT_EQ(b.stop_ids, (Ids{0, 1, 40, 41}));
    EXPECT_TRUE(b.is_stop(41));
    EXPECT_FALSE(b.is_stop(42));
  }
}

// "hi" is entry 0 and the added "<s>" is 90; the lone lead byte in "\xC3" makes encode fail with
// InvalidParam. With the second flag false, 7777 is outside every table and dropped without error,
// while "<s>" is kept; with it true, "<s>" is skipped. Entry 1, "<0x41>", gives the "A" in both
// expected texts.
TEST(BundleTokenizerCoding, EncodeAndDecode) {
  Tiny t({"hi", "<0x41>"});
  t.doc["decoder"] = {{"type", "ByteFallback"}};
  t.add_token(90, "<s>", {{"special", true}});
  const BundleTokenizer b = wrap(t);
  EXPECT_EQ(b.encode("hi<s>").value(), (Ids{0, 90}));
  EXPECT_EQ(b.encode("").value(), Ids{});
  auto bad = b.encode("\xC3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidParam);
  EXPECT_EQ(bad.error().message, "tokenizer encode failed: input is not valid UTF-8");
  EXPECT_EQ(b.decode_opts(Ids{0, 90, 1, 7777}, false), "hi<s>A");
  EXPECT_EQ(b.decode_opts(Ids{0, 90, 1}, true), "hiA");
}

// A decoder whose pattern search fails makes decoding give placeholders.
TEST(BundleTokenizerCoding, DecodeFailureGivesPlaceholders) {
  const std::string long_a(40, 'a');
  Tiny t({long_a, "b"}, false);
  // Exponential backtracking on a run of "a"s exceeds the engine's retry limit.
  t.doc["decoder"] = {
      {"type", "Replace"}, {"pattern", {{"Regex", "(?:a|a)+(?=c)"}}}, {"content", "x"}};
  const BundleTokenizer b = wrap(t);
  ASSERT_FALSE(b.inner().decode(Ids{0}, false).has_value());
  // Once the decoder fails, the whole sequence becomes placeholders, including id 1, which decodes
  // normally when alone.
  EXPECT_EQ(b.decode_opts(Ids{0, 1}, false), "<0><1>");
  EXPECT_EQ(b.decode_opts(Ids{1}, false), "b");
  EXPECT_EQ(b.decode_opts(Ids{}, false), "");
}

// Markers are looked for in both the vocabulary and the added-token table; which combination is
// present picks the hint, and a set that matches no rule gives nullopt.
TEST(BundleTokenizerHint, Rules) {
  struct Case {
    std::vector<std::string> vocab;
    std::vector<std::string> added;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{"<|im_start|>", "<think>"}, {}, "qwen/qwen3-0.6b"},
      {{"<|turn>"}, {"<|im_start|>", "<think>"}, "qwen/qwen3-0.6b"},
      {{"<|im_start|>", "<|turn>"}, {}, "chatml"},
      {{"<|turn>", "<start_of_turn>"}, {}, "gemma/gemma-4-e2b-it"},
      {{}, {"<start_of_turn>", "<|eot_id|>"}, "gemma/gemma-3-1b-it"},
      {{"<|eot_id|>", "<think>"}, {}, "llama"},
      {{"<think>", "<turn|>"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Tiny t(c.vocab, false);
    for (std::size_t k = 0; k < c.added.size(); ++k)
      t.add_token(500 + static_cast<std::uint32_t>(k), c.added[k]);
    EXPECT_EQ(wrap(t).chat_family_hint(), c.expect) << (c.vocab.empty() ? c.added[0] : c.vocab[0]);
  }
}

// Each id is written in decimal inside angle brackets, across the full 32-bit range.
TEST(TokenizerHelpers, DecodePlaceholders) {
  EXPECT_EQ(tokenizer::decode_placeholders(Ids{5, 17}), "<5><17>");
  EXPECT_EQ(tokenizer::decode_placeholders(Ids{}), "");
  EXPECT_EQ(tokenizer::decode_placeholders(Ids{0, 4294967295u}), "<0><4294967295>");
}

// Each byte is taken modulo vocab_size, e.g. "i" is 105, and 105 % 100 = 5; a size of 0 or 1 maps
// every byte to 0. Empty text still gives one id: 0 when the size is below 2, otherwise 1.
TEST(TokenizerHelpers, EncodeNaive) {
  struct Case {
    std::string text;
    std::uint32_t vocab_size;
    Ids expect;
  };
  const std::vector<Case> cases = {
      {"Hi", 100, {72, 5}},
      {"Hi", 0, {0, 0}},
      {"Hi", 1, {0, 0}},
      {"Hi", 256, {72, 105}},
      {"\xC3\xA9", 200, {195, 169}},
      {"\xC3\xA9", 7, {195 % 7, 169 % 7}},
      {"", 0, {0}},
      {"", 1, {0}},
      {"", 2, {1}},
      {"", 262144, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenizer::encode_naive(c.text, c.vocab_size), c.expect)
        << c.text << " / " << c.vocab_size;
  }
}

// The real files, through the bundle loader.
class BundleTokenizerReal
    : public ::testing::TestWithParam<std::tuple<std::string, Ids, std::string>> {};

TEST_P(BundleTokenizerReal, StopIdsAndHint) {
  // Each parameter is the fixture folder name, the expected stop ids in their collected order, and
  // the expected family hint.
  const auto& [name, stops, hint] = GetParam();
  const fs::path dir = test::fixtures_dir() / "tokenizers" / name;
  VEMO_REQUIRE_FIXTURE(dir);
  auto loaded = BundleTokenizer::try_load(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().fmt();
  ASSERT_TRUE(loaded->has_value());
  const BundleTokenizer& b = **loaded;
  EXPECT_EQ(b.stop_ids, stops);
  for (std::uint32_t id : stops) EXPECT_TRUE(b.is_stop(id));
  // Id 0 is a stop in neither fixture, so this guards against an empty or default id slipping into
  // the stop set.
  EXPECT_FALSE(b.is_stop(0));
  EXPECT_EQ(b.chat_family_hint(), std::optional<std::string>(hint));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, BundleTokenizerReal,
    ::testing::Values(std::make_tuple("gemma3", Ids{212, 106, 1}, "gemma/gemma-3-1b-it"),
                      std::make_tuple("qwen3", Ids{151645, 151643, 128247}, "qwen/qwen3-0.6b")));

}  // namespace
}  // namespace vemo
