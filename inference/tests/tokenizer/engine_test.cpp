// The tokenizer.json engine on small hand-written files: each stage that the
// real files do not exercise, with ids worked out by hand from the rules.
#include "tokenizer/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>

#include "tiny.h"
#include "tokenizer/text.h"

namespace vemo::tokenizer {
namespace {

using testing::encode_ok;
using testing::json;
using testing::load_error;
using testing::Tiny;
using Ids = std::vector<std::uint32_t>;

// ---- BPE model -----------------------------------------------------------------

// Merges applied by rank, lowest first; equal ranks leftmost first.
TEST(BpeModel, MergeOrder) {
  // Each case lists merges in rank order (position 0 is rank 0), the text to encode and the
  // expected token strings, which t.ids turns into ids.
  struct Case {
    const char* name;
    json merges;
    const char* text;
    std::vector<std::string> expect;
  };
  // Worked cases: in "aaa" both "a a" pairs have rank 0, so the leftmost joins first; the leftover
  // "aa a" has no merge, giving "aa","a". In "aaaa" the two rank-0 joins give "aa","aa", and rank
  // 1 then joins those into "aaaa". The "#version" line takes no rank, so "b c" still outranks "a
  // b".
  const std::vector<Case> cases = {
      {"rank 0 joins a b first", {"a b", "b c"}, "abc", {"ab", "c"}},
      {"rank 0 joins b c first", {"b c", "a b"}, "abc", {"a", "bc"}},
      {"chain to the whole word", {"a b", "b c", "ab c"}, "abc", {"abc"}},
      {"chain through the right pair", {"b c", "a b", "a bc"}, "abc", {"abc"}},
      {"pairs instead of strings", json::array({{"b", "c"}, {"a", "b"}}), "abc", {"a", "bc"}},
      {"equal rank: leftmost wins", {"a a"}, "aaa", {"aa", "a"}},
      {"merges reapply after a merge", {"a a", "aa aa"}, "aaaa", {"aaaa"}},
      {"version line is skipped", {"#version: 0.2", "b c", "a b"}, "abc", {"a", "bc"}},
  };
  // A fresh Tiny for each case, so one case's merges never reach the next.
  for (const Case& c : cases) {
    Tiny t({"a", "b", "c", "ab", "bc", "abc", "aa", "aaaa"}, false);
    // The vocabulary holds "abc", and the document Tiny builds looks whole words up first (see
    // IgnoreMerges). Without this line every case would come out as the single token "abc", hiding
    // the merge order.
    t.doc["model"]["ignore_merges"] = false;
    t.doc["model"]["merges"] = c.merges;
    const Tokenizer tok = t.load();
    EXPECT_EQ(encode_ok(tok, c.text), t.ids(c.expect)) << c.name;
  }
}

// A long word costs one queue pass, and the result matches joining left to right.
TEST(BpeModel, LongWord) {
  // Ids follow list position: "a"=0, "aa"=1, "aaaa"=2.
  Tiny t({"a", "aa", "aaaa"}, false);
  t.doc["model"]["ignore_merges"] = false;
  t.doc["model"]["merges"] = {"a a", "aa aa"};
  const Tokenizer tok = t.load();
  // 100001 is odd. Rank 0 makes 50000 "aa" and leaves one "a". Rank 1 pairs those into 25000
  // "aaaa", and the trailing "a" stays alone.
  const Ids ids = encode_ok(tok, std::string(100001, 'a'));
  // 25000 copies of id 2 ("aaaa"), then the last "a" as id 0.
  Ids expect(25000, 2);
  expect.push_back(0);
  EXPECT_EQ(ids, expect);
}

// Vocabulary a=0, b=1, ab=2, xab=3. The merge list is empty, so only a whole-word lookup can
// produce id 2.
TEST(BpeModel, IgnoreMerges) {
  Tiny t({"a", "b", "ab", "xab"}, false);
  // No merge builds "ab": with ignore_merges the whole word is looked up first.
  EXPECT_EQ(encode_ok(t.load(), "ab"), (Ids{2}));
  // With whole-word lookup off and no merges, "ab" stays split into its characters, a=0 and b=1.
  t.doc["model"]["ignore_merges"] = false;
  EXPECT_EQ(encode_ok(t.load(), "ab"), (Ids{0, 1}));
}

TEST(BpeModel, UnknownCharacters) {
  // unk is JSON so a case can set it to null, meaning the model has no unknown token.
  struct Case {
    const char* name;
    json unk;
    bool fuse;
    const char* text;
    Ids expect;
  };
  // vocab: <unk>=0 a=1
  const std::vector<Case> cases = {
      {"each unknown character on its own", "<unk>", false, "axyab", {1, 0, 0, 1, 0}},
      {"runs of unknowns fused", "<unk>", true, "axyaby", {1, 0, 1, 0}},
      {"no unknown token: dropped", nullptr, false, "axya", {1, 1}},
  };
  // Worked cases: "axyab" gives x, y and b each their own <unk> (0). With fuse_unk, "axyaby" turns
  // x,y into one 0 and b,y into another. With no unknown token, x and y simply vanish.
  for (const Case& c : cases) {
    Tiny t({"<unk>", "a"}, false);
    t.doc["model"]["unk_token"] = c.unk;
    t.doc["model"]["fuse_unk"] = c.fuse;
    EXPECT_EQ(encode_ok(t.load(), c.text), c.expect) << c.name;
  }
  // The model names "<unk>" but the vocabulary lacks it.
  Tiny missing({"a"}, false);
  missing.doc["model"]["unk_token"] = "<unk>";
  // load() still succeeds. The missing token only fails encode, when "b" needs the unknown token.
  auto r = missing.load().encode("ab");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown token \"<unk>\" is not in the vocabulary");
}

TEST(BpeModel, ByteFallback) {
  std::vector<std::string> words;
  // One token per byte value, in order, so byte b gets id b; that is why the expected ids below
  // can be written as the byte values.
  for (unsigned b = 0; b < 256; ++b) words.push_back(vemo::testing::byte_token(b));
  words.push_back("a");      // 256
  words.push_back("<unk>");  // 257
  Tiny t(words, false);
  // With byte_fallback, a character not in the vocabulary becomes its UTF-8 bytes' tokens instead
  // of <unk>.
  t.doc["model"]["byte_fallback"] = true;
  t.doc["model"]["unk_token"] = "<unk>";
  // "é" is C3 A9, "€" E2 82 AC.
  EXPECT_EQ(encode_ok(t.load(),
                      "a\xC3\xA9"
                      "a\xE2\x82\xAC"),
            (Ids{256, 0xC3, 0xA9, 256, 0xE2, 0x82, 0xAC}));

  // Without the byte tokens for every byte of the character it is unknown.
  Tiny partial({"<0xC3>", "a", "<unk>"}, false);
  // Vocabulary <0xC3>=0, a=1, <unk>=2. "é" needs <0xA9> as well, so it becomes one <unk> (2), not
  // a partial 0 followed by an unknown.
  partial.doc["model"]["byte_fallback"] = true;
  partial.doc["model"]["unk_token"] = "<unk>";
  EXPECT_EQ(encode_ok(partial.load(), "a\xC3\xA9"), (Ids{1, 2}));
}

TEST(BpeModel, SubwordPrefixAndSuffix) {
  {
    // The merged token drops the right part's prefix: "a" + "##b" -> "ab".
    Tiny t({"a", "##b", "ab", "##c"}, false);
    // Merges are what these cases test, so whole-word lookup is switched off.
    t.doc["model"]["ignore_merges"] = false;
    t.doc["model"]["continuing_subword_prefix"] = "##";
    // "abc" splits into a, ##b, ##c. The merge joins the first two into "ab" (id 2), and "##c" (id
    // 3) stays.
    t.doc["model"]["merges"] = {"a ##b"};
    EXPECT_EQ(encode_ok(t.load(), "abc"), (Ids{2, 3}));
  }
  {
    // Vocabulary a=0, b</w>=1, ab</w>=2, b=3. The suffix goes on the word's last character only.
    Tiny t({"a", "b</w>", "ab</w>", "b"}, false);
    t.doc["model"]["ignore_merges"] = false;
    t.doc["model"]["end_of_word_suffix"] = "</w>";
    t.doc["model"]["merges"] = {"a b</w>"};
    // "ab" splits into a, b</w>, which the merge joins into ab</w> (id 2).
    EXPECT_EQ(encode_ok(t.load(), "ab"), (Ids{2}));
    // "abb" splits into a, b, b</w>. The merge needs b</w> right after a, so nothing joins: 0, 3,
    // 1.
    EXPECT_EQ(encode_ok(t.load(), "abb"), (Ids{0, 3, 1}));
  }
}

// ---- added tokens ----------------------------------------------------------------

TEST(AddedTokens, Matching) {
  // Each case lists added tokens as content plus flag object, the text, and the expected pieces.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> added;  // content, flags; ids 100, 101, ...
    const char* text;
    std::vector<std::string> expect;  // "#k" is added token k
  };
  // Worked cases: in "abcd", "ab" starts at 0 and "bcd" at 1, so the earlier start wins and c, d
  // are left over. With lstrip the two spaces before "<m>" are absorbed into it. A single_word
  // token matches only when the characters on both sides are not word characters. A space and "."
  // qualify; "n", "s", "_" and a following combining mark do not.
  const std::vector<Case> cases = {
      {"longest at the same place", {{"ab", {}}, {"abc", {}}}, "xabcx", {"x", "#1", "x"}},
      {"leftmost before longer", {{"bcd", {}}, {"ab", {}}}, "abcd", {"#1", "c", "d"}},
      {"special and plain alike",
       {{"<s>", {{"special", true}}}, {"zz", {}}},
       "a<s>zz",
       {"a", "#0", "#1"}},
      {"lstrip takes spaces before", {{"<m>", {{"lstrip", true}}}}, "a  <m>b", {"a", "#0", "b"}},
      {"rstrip takes spaces after", {{"<m>", {{"rstrip", true}}}}, "a<m>  b", {"a", "#0", "b"}},
      {"no strip keeps spaces", {{"<m>", {}}}, "a <m> b", {"a", " ", "#0", " ", "b"}},
      {"single word alone", {{"cat", {{"single_word", true}}}}, "a cat.", {"a", " ", "#0", "."}},
      {"single word inside a word",
       {{"cat", {{"single_word", true}}}},
       "concat",
       {"c", "o", "n", "c", "a", "t"}},
      {"single word before a letter",
       {{"cat", {{"single_word", true}}}},
       "cats",
       {"c", "a", "t", "s"}},
      {"single word: underscore is a word character",
       {{"cat", {{"single_word", true}}}},
       "_cat",
       {"_", "c", "a", "t"}},
      // Characters outside the vocabulary are dropped (no unknown token).
      {"single word: a combining mark is a word character",
       {{"cat", {{"single_word", true}}}},
       "cat\xCC\x81",
       {"c", "a", "t"}},
      {"single word: a superscript digit is not",
       {{"cat", {{"single_word", true}}}},
       "\xC2\xB2"
       "cat",
       {"#0"}},
  };
  for (const Case& c : cases) {
    // No plain words are given. t.id still resolves the single-character pieces the expectations
    // name.
    Tiny t({});
    // The k-th added token gets id 100+k, matching the "#k" notation in the cases.
    for (std::size_t k = 0; k < c.added.size(); ++k)
      t.add_token(100 + static_cast<std::uint32_t>(k), c.added[k].first, c.added[k].second);
    // "#k" with a number becomes 100+k via stoi. Any other string goes through t.id, including a
    // lone "#" thanks to the size check.
    Ids expect;
    for (const auto& e : c.expect) {
      expect.push_back(e[0] == '#' && e.size() > 1
                           ? 100 + static_cast<std::uint32_t>(std::stoi(e.substr(1)))
                           : t.id(e));
    }
    EXPECT_EQ(encode_ok(t.load(), c.text), expect) << c.name;
  }
}

// Tokens marked normalized are matched on the normalized text; the others on
// the text as given.
TEST(AddedTokens, NormalizedFlag) {
  // "hello" is id 0.
  Tiny t({"hello"});
  t.doc["normalizer"] = {{"type", "Lowercase"}};
  // "hi" is matched after Lowercase runs, so any casing of it matches.
  t.add_token(200, "hi", {{"normalized", true}});
  // "yo" is matched on the raw text, so only that exact casing matches.
  t.add_token(201, "yo", {{"normalized", false}});
  const Tokenizer tok = t.load();
  EXPECT_EQ(encode_ok(tok, "HI"), (Ids{200}));
  EXPECT_EQ(encode_ok(tok, "hi"), (Ids{200}));
  // "YO" misses the raw-text token. Its pieces are then lowercased to plain y and o.
  EXPECT_EQ(encode_ok(tok, "YO"), (Ids{t.id("y"), t.id("o")}));
  EXPECT_EQ(encode_ok(tok, "yo"), (Ids{201}));
  // An added token splits the text before normalization.
  EXPECT_EQ(encode_ok(tok, "HELLOyoHELLO"), (Ids{0, 201, 0}));
}

TEST(AddedTokens, LookupAndTable) {
  // Vocabulary x=0, dup=1. The added "dup" then shares its content with a model token but has id
  // 7.
  Tiny t({"x", "dup"}, false);
  t.add_token(7, "dup");
  t.add_token(9, "<s>", {{"special", true}});
  t.add_token(10, "");  // never matchable: left out
  const Tokenizer tok = t.load();
  EXPECT_EQ(tok.token_to_id("dup"), std::optional<std::uint32_t>(7));  // added table first
  EXPECT_EQ(tok.token_to_id("x"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(tok.token_to_id("<s>"), std::optional<std::uint32_t>(9));
  EXPECT_EQ(tok.token_to_id("nope"), std::nullopt);
  // The added token with empty content was dropped at load, so "" is found nowhere.
  EXPECT_EQ(tok.token_to_id(""), std::nullopt);
  // Two entries: the empty token is left out, and the rest keep the order they were added in, dup
  // first and <s> second.
  ASSERT_EQ(tok.added_tokens().size(), 2u);
  EXPECT_EQ(tok.added_tokens()[0].content, "dup");
  EXPECT_EQ(tok.added_tokens()[1].id, 9u);
  EXPECT_TRUE(tok.added_tokens()[1].special);
}

// ---- normalizers -----------------------------------------------------------------

TEST(Normalizers, EachKind) {
  // expect is the normalized text, and it is also the only vocabulary word, so id 0 comes back
  // only when normalization yields exactly that string.
  struct Case {
    const char* name;
    json normalizer;
    const char* text;
    const char* expect;  // the single token the normalized text must be
  };
  // Worked cases: the Sequence turns "A" into "a" with Lowercase, and Replace then turns it into
  // "b"; in the other order Replace would miss the capital. Both capital sigmas map to the same
  // lowercase letter, the last one included. Strip both also removes a trailing non-ASCII
  // whitespace character. The regex Replace collapses each whitespace run to one "_".
  const std::vector<Case> cases = {
      {"NFC composes", {{"type", "NFC"}}, "e\xCC\x81", "\xC3\xA9"},
      {"NFD decomposes", {{"type", "NFD"}}, "\xC3\xA9", "e\xCC\x81"},
      {"NFKC folds compatibility", {{"type", "NFKC"}}, "\xEF\xAC\x81\xC3\xA9", "fi\xC3\xA9"},
      {"NFKD folds and decomposes", {{"type", "NFKD"}}, "\xEF\xAC\x81\xC3\xA9", "fie\xCC\x81"},
      {"Lowercase", {{"type", "Lowercase"}}, "HeLLo \xC3\x89", "hello \xC3\xA9"},
      {"Lowercase maps capital sigma alike everywhere",
       {{"type", "Lowercase"}},
       "\xCE\xA3\xCE\xA3",
       "\xCF\x83\xCF\x83"},
      {"Replace a string",
       {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}},
       "a b c",
       "a\xE2\x96\x81"
       "b\xE2\x96\x81"
       "c"},
      {"Replace a regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", "_"}},
       "a \t b\n\nc",
       "a_b_c"},
      {"Prepend",
       {{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
       "ab",
       "\xE2\x96\x81"
       "ab"},
      {"Strip left",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}},
       " \t ab  ",
       "ab  "},
      {"Strip both",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
       "  ab \xE3\x80\x80",
       "ab"},
      {"Sequence in order",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Lowercase"}},
          {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "b"}}}}},
       "A",
       "b"},
  };
  for (const Case& c : cases) {
    // A one-word vocabulary, so the expected id is always 0.
    Tiny t({c.expect});
    t.doc["normalizer"] = c.normalizer;
    EXPECT_EQ(encode_ok(t.load(), c.text), (Ids{0})) << c.name;
  }
  // Prepend leaves an empty text empty.
  Tiny t({"x"});
  // If Prepend added "x" to the empty text, the result would be id 0, not an empty list.
  t.doc["normalizer"] = {{"type", "Prepend"}, {"prepend", "x"}};
  EXPECT_EQ(encode_ok(t.load(), ""), Ids{});
}

// ---- pre-tokenizers ----------------------------------------------------------------

TEST(PreTokenizers, SplitBehaviors) {
  // behavior is the Split behavior name; invert swaps which parts count as matches.
  struct Case {
    const char* behavior;
    bool invert;
    std::vector<std::string> expect;
  };
  // "a-b--c" cut at each "-".
  const std::vector<Case> cases = {
      {"Removed", false, {"a", "b", "c"}},
      {"Isolated", false, {"a", "-", "b", "-", "-", "c"}},
      {"MergedWithPrevious", false, {"a-", "b-", "-", "c"}},
      {"MergedWithNext", false, {"a", "-b", "-", "-c"}},
      {"Contiguous", false, {"a", "-", "b", "--", "c"}},
      {"Removed", true, {"-", "-", "-"}},
      {"Isolated", true, {"a", "-", "b", "-", "-", "c"}},
      {"MergedWithPrevious", true, {"a", "-b", "-", "-c"}},
      {"MergedWithNext", true, {"a-", "b-", "-", "c"}},
      {"Contiguous", true, {"a", "-", "b", "--", "c"}},
  };
  // "-" means the same as a literal and as a regex, so both pattern kinds must cut alike.
  for (const char* kind : {"String", "Regex"}) {
    for (const Case& c : cases) {
      // The whole text "a-b--c" is a word too, so a text left uncut would show as its own id.
      Tiny t({"a-", "b-", "-b", "-c", "--", "a-b--c"});
      t.doc["pre_tokenizer"] = {{"type", "Split"},
                                {"pattern", {{kind, "-"}}},
                                {"behavior", c.behavior},
                                {"invert", c.invert}};
      // Worked cases: MergedWithPrevious hangs each "-" on the piece before it, giving "a-", "b-";
      // the second "-" has no piece of its own before it, so it stands alone. Under invert the
      // letters act as the delimiters, so MergedWithPrevious and MergedWithNext trade results, and
      // Removed keeps only the three "-".
      EXPECT_EQ(encode_ok(t.load(), "a-b--c"), t.ids(c.expect))
          << kind << " " << c.behavior << " invert " << c.invert;
    }
  }
}

TEST(PreTokenizers, EachKind) {
  struct Case {
    const char* name;
    json pre;
    const char* text;
    std::vector<std::string> expect;
  };
  // Shared by the "Metaspace always" case.
  const json metaspace = {{"type", "Metaspace"},
                          {"replacement", "\xE2\x96\x81"},
                          {"prepend_scheme", "always"},
                          {"split", true}};
  // Worked cases: with use_regex off, ByteLevel maps each of the four bytes of "é \n" to its own
  // character and keeps them as one piece. Without split, Metaspace replaces the space but leaves
  // one piece. Legacy add_prefix_space false behaves like prepend_scheme "never". The Sequence
  // first cuts "ab12 c3" at whitespace into ab12 and c3, then Digits cuts each piece into single
  // digits.
  const std::vector<Case> cases = {
      {"ByteLevel with prefix space",
       {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}},
       "Hello world",
       {"\xC4\xA0Hello", "\xC4\xA0world"}},
      {"ByteLevel without prefix space",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}},
       "Hello world",
       {"Hello", "\xC4\xA0world"}},
      {"ByteLevel built-in pattern",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}},
       "it's 42!!",
       {"it", "'s",
        "\xC4\xA0"
        "42",
        "!!"}},
      {"ByteLevel maps every byte",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}},
       "\xC3\xA9 \n",
       {"\xC3\x83\xC2\xA9\xC4\xA0\xC4\x8A"}},
      {"Metaspace always",
       metaspace,
       "Hey friend",
       {"\xE2\x96\x81Hey",
        "\xE2\x96\x81"
        "friend"}},
      {"Metaspace never",
       {{"type", "Metaspace"},
        {"replacement", "\xE2\x96\x81"},
        {"prepend_scheme", "never"},
        {"split", true}},
       "Hey friend",
       {"Hey",
        "\xE2\x96\x81"
        "friend"}},
      {"Metaspace without split",
       {{"type", "Metaspace"},
        {"replacement", "\xE2\x96\x81"},
        {"prepend_scheme", "always"},
        {"split", false}},
       "Hey friend",
       {"\xE2\x96\x81Hey\xE2\x96\x81"
        "friend"}},
      {"Metaspace legacy add_prefix_space",
       {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"add_prefix_space", false}},
       "Hey friend",
       {"Hey",
        "\xE2\x96\x81"
        "friend"}},
      {"Digits grouped",
       {{"type", "Digits"}, {"individual_digits", false}},
       "ab123c45",
       {"ab", "123", "c", "45"}},
      {"Digits one by one",
       {{"type", "Digits"}, {"individual_digits", true}},
       "ab12c",
       {"ab", "1", "2", "c"}},
      {"Whitespace",
       {{"type", "Whitespace"}},
       "Hello, world!  ok",
       {"Hello", ",", "world", "!", "ok"}},
      {"WhitespaceSplit",
       {{"type", "WhitespaceSplit"}},
       "Hello, world!\t ok",
       {"Hello,", "world!", "ok"}},
      {"Sequence applies each in turn",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}},
       "ab12 c3",
       {"ab", "1", "2", "c", "3"}},
  };
  for (const Case& c : cases) {
    // The vocabulary is just the expected pieces, so the ids read back in piece order.
    std::vector<std::string> words = c.expect;
    Tiny t(words);
    t.doc["pre_tokenizer"] = c.pre;
    EXPECT_EQ(encode_ok(t.load(), c.text), t.ids(c.expect)) << c.name;
  }
}

// "first" prepends only to the piece at the very start of the input.
TEST(PreTokenizers, MetaspaceFirstAfterAddedToken) {
  for (const char* scheme : {"first", "always"}) {
    // Vocabulary ▁a=0, ▁b=1, b=2.
    Tiny t(
        {"\xE2\x96\x81"
         "a",
         "\xE2\x96\x81"
         "b",
         "b"});
    t.doc["pre_tokenizer"] = {{"type", "Metaspace"},
                              {"replacement", "\xE2\x96\x81"},
                              {"prepend_scheme", scheme},
                              {"split", true}};
    // "<x>" cuts "a<x>b" into two pieces before the pre-tokenizer runs.
    t.add_token(300, "<x>");
    const bool first = std::string(scheme) == "first";
    // Only "a" starts the input. Under "first", b gets no bar (b=2); under "always" it becomes ▁b
    // (1).
    EXPECT_EQ(encode_ok(t.load(), "a<x>b"), (Ids{0, 300, first ? 2u : 1u})) << scheme;
  }
}

// Word characters are the alphabetic ones, marks, decimal digits, connector
// punctuation and the joiners; other numbers (superscripts, fractions) are
// not, and whitespace of any script separates.
TEST(PreTokenizers, WhitespaceCharacterClasses) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expect;
  };
  // Worked cases: the half fraction is neither a word character nor whitespace, so it stays in one
  // piece with the following "."; the superscript two cuts x and y apart into three pieces.
  const std::vector<Case> cases = {
      {"superscript two is not a word character", "x\xC2\xB2y", {"x", "\xC2\xB2", "y"}},
      {"zero-width joiner joins",
       "a\xE2\x80\x8D"
       "b",
       {"a\xE2\x80\x8D"
        "b"}},
      {"letter number is alphabetic",
       "a\xE2\x85\xA0"
       "b",
       {"a\xE2\x85\xA0"
        "b"}},
      {"combining mark stays in the word", "e\xCC\x81t!?", {"e\xCC\x81t", "!?"}},
      {"ideographic space separates",
       "ab\xE3\x80\x80"
       "cd",
       {"ab", "cd"}},
      {"fraction next to punctuation", "\xC2\xBD.", {"\xC2\xBD."}},
  };
  for (const Case& c : cases) {
    // Every piece and the whole text are tokens, so the ids show the cut.
    std::vector<std::string> words = c.expect;
    // Besides the expected pieces, the whole text and the single characters are words, so a wrong
    // cut still encodes and shows as different ids.
    for (const char* w : {c.text, "x\xC2\xB2", "\xC2\xB2y", "\xC2\xB2", "a", "b", "\xE2\x80\x8D",
                          "\xE2\x85\xA0", "\xC2\xBD", "."}) {
      // Each word enters the vocabulary once.
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    Tiny t(words);
    t.doc["pre_tokenizer"] = {{"type", "Whitespace"}};
    EXPECT_EQ(encode_ok(t.load(), c.text), t.ids(c.expect)) << c.name;
  }
}

// Digits, Whitespace and WhitespaceSplit know the characters of Unicode 15.0
// and 16.0: numbers by their general category, word characters as above,
// whitespace by White_Space.
TEST(PreTokenizers, CharacterClassesOfUnicode16) {
  struct Case {
    // numeric: Digits cuts the character out. word: Whitespace keeps it with the letters. space:
    // both whitespace splitters cut there and drop it.
    char32_t cp;
    bool numeric, word, space;
    const char* what;
  };
  const std::vector<Case> cases = {
      {0x10D40, true, true, false, "Garay digit (16.0)"},
      {0x16D70, true, true, false, "Kirat Rai digit (16.0)"},
      {0x1CCF0, true, true, false, "outlined digit (16.0)"},
      {0x1D2C0, true, false, false, "Kaktovik numeral (15.0)"},
      {0x105C0, false, true, false, "Todhri letter (16.0)"},
      {0x1E5D0, false, true, false, "Ol Onal letter (16.0)"},
      {0x0897, false, true, false, "Arabic pepet, a mark (16.0)"},
      {0x200D, false, true, false, "zero-width joiner"},
      {0x3000, false, false, true, "ideographic space"},
      {0x1680, false, false, true, "Ogham space mark"},
      {0x2028, false, false, true, "line separator"},
      {0x205F, false, false, true, "medium mathematical space"},
      {0x200B, false, false, false, "zero-width space, not White_Space"},
      {0x180E, false, false, false, "Mongolian vowel separator, White_Space before 6.3"},
      {0x00BD, true, false, false, "vulgar fraction one half"},
      {0x323B0, false, false, false, "CJK extension J (17.0)"},
  };
  for (const Case& c : cases) {
    std::string ch;
    // append_utf8 writes the code point as UTF-8 into ch.
    append_utf8(ch, c.cp);
    using Pieces = std::vector<std::string>;
    // A number is isolated between a and b; anything else leaves "a?b" whole.
    const Pieces digits = c.numeric ? Pieces{"a", ch, "b"} : Pieces{"a" + ch + "b"};
    // Under Whitespace, a space drops out between x and "!", a word character joins x, and
    // anything else joins "!" as part of the non-word run. A code point with all three flags
    // false, like the last case, lands in that last branch.
    const Pieces whitespace = c.space  ? Pieces{"x", "!"}
                              : c.word ? Pieces{"x" + ch, "!"}
                                       : Pieces{"x", ch + "!"};
    // WhitespaceSplit cuts only at whitespace, so anything else leaves the text whole.
    const Pieces split = c.space ? Pieces{"x", "!"} : Pieces{"x" + ch + "!"};
    // Each pre-tokenizer gets its own text, built around the same character.
    for (const auto& [type, text, expect] :
         std::vector<std::tuple<const char*, std::string, Pieces>>{
             {"Digits", "a" + ch + "b", digits},
             {"Whitespace", "x" + ch + "!", whitespace},
             {"WhitespaceSplit", "x" + ch + "!", split},
         }) {
      // The whole text is a token too, so that a text left uncut shows in the ids.
      std::vector<std::string> words = expect;
      // Adding the whole text as a word makes an uncut text encode to its own id rather than
      // failing.
      if (std::find(words.begin(), words.end(), text) == words.end()) words.push_back(text);
      Tiny t(words);
      t.doc["pre_tokenizer"] = {{"type", type}};
      EXPECT_EQ(encode_ok(t.load(), text), t.ids(expect)) << type << " " << c.what;
    }
  }
}

// A string pattern is a literal regular expression: the empty one matches the
// empty text at every character boundary.
TEST(Patterns, EmptyLiteral) {
  {
    // The empty pattern matches at the three boundaries of "ab", so Isolated leaves a and b as
    // separate pieces.
    Tiny t({"ab", "a", "b"});
    t.doc["pre_tokenizer"] = {{"type", "Split"},
                              {"pattern", {{"String", ""}}},
                              {"behavior", "Isolated"},
                              {"invert", false}};
    EXPECT_EQ(encode_ok(t.load(), "ab"), t.ids({"a", "b"}));
  }
  {
    Tiny t({"-a-b-"});
    // Replacing the empty match puts "-" at every boundary, ends included: "ab" becomes "-a-b-".
    t.doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", "-"}};
    EXPECT_EQ(encode_ok(t.load(), "ab"), t.ids({"-a-b-"}));
  }
  {
    Tiny t({"ab"}, false);
    // The decoder inserts "." at each boundary of the decoded "ab".
    t.doc["decoder"] = {{"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", "."}};
    // The second decode argument is false, so special tokens are kept (see
    // UnknownIdsAndSpecialTokens).
    EXPECT_EQ(t.load().decode(t.ids({"ab"}), false).value(), ".a.b.");
  }
}

// Patterns never match inside an empty text, even ones that match the empty
// string: an empty token stays empty through a Replace decoder.
TEST(Patterns, NoMatchInEmptyText) {
  // Vocabulary ""=0, a=1, so an empty token can be decoded.
  Tiny t({"", "a"}, false);
  // "x*" matches the empty string anywhere it is allowed to search.
  t.doc["decoder"] = {{"type", "Replace"}, {"pattern", {{"Regex", "x*"}}}, {"content", "_"}};
  const Tokenizer tok = t.load();
  EXPECT_EQ(tok.decode(t.ids({""}), false).value(), "");
  // The empty token stays empty. "a" gets "_" at both of its boundaries, giving "_a_".
  EXPECT_EQ(tok.decode(t.ids({"", "a"}), false).value(), "_a_");
}

// "first" looks at where the piece starts in the input: a normalizer that cut
// the leading characters away leaves no piece at the start.
TEST(PreTokenizers, MetaspaceFirstAfterLeadingCut) {
  struct Case {
    const char* name;
    json normalizer;
    const char* text;
    std::vector<std::string> expect;
  };
  // The Metaspace replacement character.
  const std::string bar = "\xE2\x96\x81";
  const json strip = {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}};
  const json cut_x = {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", ""}};
  const json swap_x = {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", "y"}};
  const std::vector<Case> cases = {
      {"nothing stripped", strip, "a", {bar + "a"}},
      {"leading space stripped", strip, "  a", {"a"}},
      {"leading text removed", cut_x, "xa", {"a"}},
      {"removed later in the text", cut_x, "axa", {bar + "aa"}},
      {"leading text replaced", swap_x, "xa", {bar + "ya"}},
      {"stripped then prepended",
       {{"type", "Sequence"}, {"normalizers", {strip, {{"type", "Prepend"}, {"prepend", "z"}}}}},
       " a",
       {"za"}},
  };
  for (const Case& c : cases) {
    // Whole-piece words with and without the bar, so the ids show whether the bar was prepended.
    Tiny t({bar + "a", bar + "aa", bar + "ya", "aa", "ya", "za"});
    t.doc["normalizer"] = c.normalizer;
    // split is false, so the text stays one piece and only its start decides the bar.
    t.doc["pre_tokenizer"] = {
        {"type", "Metaspace"}, {"replacement", bar}, {"prepend_scheme", "first"}, {"split", false}};
    // Worked cases: "  a" stripped to "a" starts at input offset 2, and "xa" with x removed starts
    // at 1, so neither gets the bar. "axa" with x removed and "xa" with x replaced by y still
    // start at 0 and get it. The z from Prepend after the Strip does not bring the bar back
    // either.
    EXPECT_EQ(encode_ok(t.load(), c.text), t.ids(c.expect)) << c.name;
  }
}

// ---- decoders --------------------------------------------------------------------

TEST(Decoders, EachKind) {
  struct Case {
    const char* name;
    json decoder;
    std::vector<std::string> tokens;
    const char* expect;
  };
  // Worked trace: "▁Hi", "<0x21>", "▁ok" become " Hi", "!", " ok" after Replace and ByteFallback.
  // Fuse joins them into " Hi! ok", and Strip with start 1 removes that one leading space.
  const json byte_fallback_seq = {
      {"type", "Sequence"},
      {"decoders",
       {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
        {{"type", "ByteFallback"}},
        {{"type", "Fuse"}},
        {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  // Worked cases: Strip with start 2 and stop 1 turns "xxxaxx", "ax", "x" into "xax", "a" and "",
  // which join as "xaxa". ByteFallback gives one U+FFFD per byte token of an incomplete sequence
  // (two here), while ByteLevel gives one per bad sequence. Byte tokens that are not exactly two
  // hex digits stay as text. Metaspace "never" keeps the leading space that "always" drops.
  const std::vector<Case> cases = {
      {"no decoder joins with spaces", nullptr, {"ab", "c"}, "ab c"},
      {"ByteLevel", {{"type", "ByteLevel"}}, {"\xC4\xA0Hello", "\xC4\xA0world"}, " Hello world"},
      {"ByteLevel bytes across tokens",
       {{"type", "ByteLevel"}},
       {"\xC3\x83", "\xC2\xA9"},
       "\xC3\xA9"},
      {"ByteLevel lossy: one U+FFFD per bad sequence",
       {{"type", "ByteLevel"}},
       {"\xC3\xA2\xC4\xA2", "a"},
       "\xEF\xBF\xBD"
       "a"},
      {"ByteLevel keeps tokens outside its alphabet",
       {{"type", "ByteLevel"}},
       {"\xE2\x96\x81x", "\xC4\xA0y"},
       "\xE2\x96\x81x y"},
      {"Replace",
       {{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
       {"\xE2\x96\x81"
        "a",
        "\xE2\x96\x81"
        "b"},
       " a b"},
      {"Replace regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", "_+"}}}, {"content", "-"}},
       {"a__b", "_c"},
       "a-b-c"},
      {"ByteFallback valid bytes",
       {{"type", "ByteFallback"}},
       {"<0xE2>", "<0x82>", "<0xAC>", "x", "<0x41>"},
       "\xE2\x82\xAC"
       "xA"},
      {"ByteFallback invalid bytes",
       {{"type", "ByteFallback"}},
       {"<0xE2>", "<0x82>", "x"},
       "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"ByteFallback lowercase hex", {{"type", "ByteFallback"}}, {"<0x4a>"}, "J"},
      {"ByteFallback not a byte token",
       {{"type", "ByteFallback"}},
       {"<0x4G>", "<0x041>"},
       "<0x4G><0x041>"},
      {"Fuse", {{"type", "Fuse"}}, {"a", "b", "c"}, "abc"},
      {"Strip",
       {{"type", "Strip"}, {"content", "x"}, {"start", 2}, {"stop", 1}},
       {"xxxaxx", "ax", "x"},
       "xaxa"},
      {"Metaspace",
       {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}},
       {"\xE2\x96\x81Hey",
        "\xE2\x96\x81"
        "friend"},
       "Hey friend"},
      {"Metaspace never",
       {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "never"}},
       {"\xE2\x96\x81Hey",
        "\xE2\x96\x81"
        "friend"},
       " Hey friend"},
      {"Sequence",
       byte_fallback_seq,
       {"\xE2\x96\x81Hi", "<0x21>",
        "\xE2\x96\x81"
        "ok"},
       "Hi! ok"},
  };
  for (const Case& c : cases) {
    // The vocabulary is exactly the case's tokens, and t.id maps each one back below.
    Tiny t(c.tokens, false);
    t.doc["decoder"] = c.decoder;
    const Tokenizer tok = t.load();
    Ids ids;
    for (const auto& s : c.tokens) ids.push_back(t.id(s));
    auto text = tok.decode(ids, false);
    // ASSERT, so a failed decode prints its error and stops the case before *text is read.
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.expect) << c.name;
  }
}

TEST(Decoders, UnknownIdsAndSpecialTokens) {
  // a=0, b=1. Fuse joins pieces with nothing between them, so the output shows each token's text
  // directly.
  Tiny t({"a", "b"}, false);
  t.doc["decoder"] = {{"type", "Fuse"}};
  t.add_token(5, "<s>", {{"special", true}});
  t.add_token(6, "<t>");
  const Tokenizer tok = t.load();
  // 99 and 0xFFFFFFFF are in neither table and are left out of the text without an error.
  const Ids ids = {0, 5, 99, 6, 1, 0xFFFFFFFFu};
  EXPECT_EQ(tok.decode(ids, false).value(), "a<s><t>b");
  // With skipping on, only the special "<s>" goes; the plain added "<t>" stays.
  EXPECT_EQ(tok.decode(ids, true).value(), "a<t>b");
  EXPECT_EQ(tok.decode({}, false).value(), "");
}

// ---- load failures ---------------------------------------------------------------

TEST(TokenizerLoad, Failures) {
  struct Case {
    const char* name;
    // edit changes the default Tiny document in place before it is loaded.
    std::function<void(json&)> edit;
    const char* expect;
  };
  // The merge messages follow from the vocabulary below: "q" is absent, "ab" is absent, and "a b
  // c" has three parts.
  const std::vector<Case> cases = {
      {"unknown normalizer",
       [](json& d) {
         d["normalizer"] = {{"type", "BertNormalizer"}};
       },
       "unsupported normalizer \"BertNormalizer\""},
      {"unknown nested normalizer",
       [](json& d) {
         d["normalizer"] = {{"type", "Sequence"},
                            {"normalizers", {{{"type", "NFC"}}, {{"type", "Precompiled"}}}}};
       },
       "unsupported normalizer \"Precompiled\""},
      {"unknown pre-tokenizer",
       [](json& d) {
         d["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
       },
       "unsupported pre_tokenizer \"BertPreTokenizer\""},
      {"unknown decoder",
       [](json& d) {
         d["decoder"] = {{"type", "WordPiece"}};
       },
       "unsupported decoder \"WordPiece\""},
      {"unknown post-processor",
       [](json& d) {
         d["post_processor"] = {{"type", "Frobnicate"}};
       },
       "unsupported post_processor \"Frobnicate\""},
      {"unknown model", [](json& d) { d["model"]["type"] = "Unigram"; },
       "unsupported model \"Unigram\""},
      {"dropout", [](json& d) { d["model"]["dropout"] = 0.1; },
       "unsupported BPE dropout (only null is supported)"},
      {"truncation",
       [](json& d) {
         d["truncation"] = {{"max_length", 8}};
       },
       "unsupported truncation (only null is supported)"},
      {"padding",
       [](json& d) {
         d["padding"] = {{"strategy", "BatchLongest"}};
       },
       "unsupported padding (only null is supported)"},
      {"merge of an unknown token", [](json& d) { d["model"]["merges"] = {"a q"}; },
       "model merges: merge 0 (\"a\" \"q\"): right token \"q\" is not in the vocabulary"},
      {"merge result not in vocabulary", [](json& d) { d["model"]["merges"] = {"a b"}; },
       "model merges: merge 0 (\"a\" \"b\"): merged token \"ab\" is not in the vocabulary"},
      {"merge with three parts", [](json& d) { d["model"]["merges"] = {"a b c"}; },
       "model merges: merge 0 (\"a b c\") is not two tokens separated by one space"},
      {"negative vocabulary id", [](json& d) { d["model"]["vocab"]["a"] = -1; },
       "model vocab: invalid JSON at line 1 column 233: expected a non-negative 32-bit integer"},
      {"bad regex",
       [](json& d) {
         d["pre_tokenizer"] = {{"type", "Split"},
                               {"pattern", {{"Regex", "(a"}}},
                               {"behavior", "Isolated"},
                               {"invert", false}};
       },
       "pre_tokenizer Split: invalid regex pattern (a: end pattern with unmatched parenthesis"},
      {"unknown split behavior",
       [](json& d) {
         d["pre_tokenizer"] = {{"type", "Split"},
                               {"pattern", {{"String", " "}}},
                               {"behavior", "Sideways"},
                               {"invert", false}};
       },
       "pre_tokenizer Split: unknown behavior \"Sideways\""},
      {"no model", [](json& d) { d.erase("model"); }, "missing \"model\""},
  };
  for (const Case& c : cases) {
    // The vocabulary is a, b, c, without "ab", so the merge cases fail as listed.
    Tiny t({"a", "b", "c"}, false);
    c.edit(t.doc);
    // load_error loads the edited document and returns its error message.
    EXPECT_EQ(load_error(t.doc), c.expect) << c.name;
  }
}

TEST(TokenizerLoad, InvalidJson) {
  struct Case {
    std::string text;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON at line 1 column 1: unexpected end of input, expected '{'"},
      {"{", "invalid JSON at line 1 column 2: expected a string"},
      {"{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0,}}}",
       "model vocab: invalid JSON at line 1 column 44: expected a string"},
      {"{\"model\":\n  [1, 2}", "invalid JSON at line 2 column 8: expected ',' or ']'"},
      {"{} x", "invalid JSON at line 1 column 4: trailing characters after the document"},
      {"{\"a\": \"\\q\"}", "invalid JSON at line 1 column 8: invalid escape in string"},
      {std::string("{\"a\": \"\xFF\"}"), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto tok = Tokenizer::from_json(c.text);
    ASSERT_FALSE(tok.has_value()) << c.text;
    EXPECT_EQ(tok.error(), c.expect) << c.text;
  }
}

// A repeated member takes the value given last, as a JSON object reads; a
// repeated "model" brings no token of the earlier one along.
TEST(TokenizerLoad, RepeatedModelTakesTheLast) {
  Tiny first({"x"}, false);
  // The later model: a=0, b=1, ab=2, with the merge "a b".
  Tiny second({"a", "b", "ab"}, false);
  second.doc["model"]["ignore_merges"] = false;
  second.doc["model"]["merges"] = {"a b"};
  std::string doc = second.doc.dump();
  // Inserted just after the opening "{", so the first model's member comes before the second's in
  // the text.
  doc.insert(1, "\"model\":" + first.doc["model"].dump() + ",");
  auto tok = Tokenizer::from_json(doc);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // The merge from the later model builds "ab" (id 2).
  EXPECT_EQ(encode_ok(*tok, "ab"), (Ids{2}));
  // None of the earlier model's vocabulary survives, and vocab_size counts only the three later
  // words.
  EXPECT_EQ(tok->token_to_id("x"), std::nullopt);
  EXPECT_EQ(tok->vocab_size(), 3u);
}

// Hostile documents fail with a message and no harm: nesting past the limit,
// surrogate escapes that are not pairs, ids past 32 bits.
TEST(TokenizerLoad, HostileDocuments) {
  struct Case {
    const char* name;
    std::function<std::string()> doc;
    std::function<std::string(const std::string&)> expect;
  };
  // Returns the 1-based column of the marker's first occurrence, moved right by extra characters.
  auto column = [](const std::string& doc, const std::string& marker, std::size_t extra = 0) {
    return std::to_string(doc.find(marker) + extra + 1);
  };
  const std::vector<Case> cases = {
      {"nesting past 256 levels",
       [] {
         Tiny t({"a"});
         // 300 opening brackets then 300 closing, spliced in as the first member of an otherwise
         // valid document.
         return "{\"extra\":" + std::string(300, '[') + std::string(300, ']') + "," +
                t.doc.dump().substr(1);
       },
       [&](const std::string& d) {
         // The error column lands 257 characters past the first "[", inside the run of brackets.
         return "invalid JSON at line 1 column " + column(d, "[", 257) + ": nesting too deep";
       }},
      {"high surrogate alone",
       [] { return R"({"model":{"type":"BPE","vocab":{"\ud800x":0},"merges":[]}})"; },
       [&](const std::string& d) {
         // The column points at the character right after the lone high-surrogate escape, here
         // "x".
         return "model vocab: invalid JSON at line 1 column " + column(d, "x") +
                ": lone surrogate in \\u escape";
       }},
      {"low surrogate first",
       [] { return R"({"model":{"type":"BPE","vocab":{"\udc00\ud800":0},"merges":[]}})"; },
       [&](const std::string& d) {
         return "model vocab: invalid JSON at line 1 column " + column(d, "\\ud800") +
                ": lone surrogate in \\u escape";
       }},
      {"vocabulary id past 32 bits",
       [] { return R"({"model":{"type":"BPE","vocab":{"a":4294967296},"merges":[]}})"; },
       [&](const std::string& d) {
         // 4294967296 is one past the largest 32-bit unsigned value.
         return "model vocab: invalid JSON at line 1 column " + column(d, "4294967296") +
                ": expected a non-negative 32-bit integer";
       }},
      {"vocabulary id with a fraction",
       [] { return R"({"model":{"type":"BPE","vocab":{"a":1.0},"merges":[]}})"; },
       [&](const std::string& d) {
         // A fraction is rejected even though its value is whole.
         return "model vocab: invalid JSON at line 1 column " + column(d, "1.0") +
                ": expected a non-negative 32-bit integer";
       }},
      {"added token id past 32 bits",
       [] {
         Tiny t({"a"});
         t.add_token(0, "x");
         // The id is overwritten after add_token. This message comes without a position.
         t.doc["added_tokens"][0]["id"] = 4294967296ull;
         return t.doc.dump();
       },
       [](const std::string&) {
         return std::string("added_tokens[0]: \"id\" must be a non-negative 32-bit integer");
       }},
  };
  for (const Case& c : cases) {
    const std::string doc = c.doc();
    auto tok = Tokenizer::from_json(doc);
    ASSERT_FALSE(tok.has_value()) << c.name;
    EXPECT_EQ(tok.error(), c.expect(doc)) << c.name;
  }
}

// Nesting within the limit loads and runs: a hundred nested sequences.
TEST(TokenizerLoad, DeepSequences) {
  json norm = {{"type", "Lowercase"}};
  json pre = {{"type", "WhitespaceSplit"}};
  for (int k = 0; k < 100; ++k) {
    // Each wrap adds an object and an array, so 100 wraps nest about 200 levels, under the limit
    // the previous test hits.
    norm = {{"type", "Sequence"}, {"normalizers", json::array({norm})}};
    pre = {{"type", "Sequence"}, {"pretokenizers", json::array({pre})}};
  }
  Tiny t({"ab", "cd"});
  t.doc["normalizer"] = norm;
  t.doc["pre_tokenizer"] = pre;
  // "AB Cd" is lowercased and cut at the space into ab and cd.
  EXPECT_EQ(encode_ok(t.load(), "AB Cd"), t.ids({"ab", "cd"}));
}

TEST(TokenizerLoad, MissingFile) {
  auto tok = Tokenizer::from_file("/nonexistent-dir/tokenizer.json");
  ASSERT_FALSE(tok.has_value());
  // The message carries the operating system's error text and code.
  EXPECT_EQ(tok.error(), "No such file or directory (os error 2)");
}

// Loads on several threads compile their patterns at the same time; each
// tokenizer still cuts its text the same way.
TEST(TokenizerLoad, ParallelLoads) {
  Tiny t({"Hello", "\xC4\xA0world",
          "\xC4\xA0"
          "42",
          "!!"});
  // Collapses "Hello \t world 42!!" to "Hello world 42!!".
  t.doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}};
  // The Split cuts after "42", leaving "Hello world 42" and "!!". ByteLevel then gives Hello,
  // ▁world and ▁42, with the space carried by the mapped character (\xC4\xA0), and "!!" stays as
  // it is.
  t.doc["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "Split"},
         {"pattern", {{"Regex", "\\p{N}+"}}},
         {"behavior", "MergedWithPrevious"},
         {"invert", false}},
        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}}}};
  const std::string doc = t.doc.dump();
  const Ids expect = t.ids({"Hello", "\xC4\xA0world",
                            "\xC4\xA0"
                            "42",
                            "!!"});
  constexpr int kThreads = 8;
  std::vector<Ids> got(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // k is captured by value so each thread writes only its own slot of got.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        auto tok = Tokenizer::from_json(doc);
        // A failed load or encode returns early and leaves the slot empty, which the check below
        // reports.
        if (!tok) return;
        auto ids = tok->encode("Hello \t world 42!!");
        if (!ids) return;
        got[static_cast<std::size_t>(k)] = *ids;
      }
    });
  }
  // Every thread is joined before got is read.
  for (auto& th : threads) th.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(got[k], expect) << "thread " << k;
}

TEST(TokenizerEncode, RejectsInvalidUtf8) {
  Tiny t({"a"});
  // "\xC3" is a lead byte with no continuation byte after it, so encode fails before tokenizing.
  auto r = t.load().encode("a\xC3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "input is not valid UTF-8");
}

}  // namespace
}  // namespace vemo::tokenizer
