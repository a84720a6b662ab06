// Split patterns take their general categories (\p{..}) and \w, \d, \s
// from the Unicode 16.0 tables while everything else, case folding included,
// stays the regex library's.
#include <gtest/gtest.h>

// The framework includes glibc's <regex.h>, which declares a struct of the
// same name as the regex library's match region; only the tag is renamed.
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "tiny.h"
#include "tokenizer/regex.h"
#include "tokenizer/text.h"
#include "tokenizer/unicode.h"

namespace vemo::tokenizer {
namespace {

using testing::hex;

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The texts of the matches of `pattern` in `text`, compiled through our Regex.
std::vector<std::string> pieces(const std::string& pattern, const std::string& text) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error());
  if (!re) return {};
  auto m = (*re)->find_all(text);
  EXPECT_TRUE(m.has_value());
  std::vector<std::string> out;
  for (const Match& x : *m) out.push_back(text.substr(x.begin, x.end - x.begin));
  return out;
}

// ---- patterns ------------------------------------------------------------------

// Letters and numbers of Unicode 15.0 to 16.0, one of 17.0 (not yet a letter),
// one recategorised character and a few of long standing, each between a
// letter and a digit: a letter joins the "a", a number joins the "1".
TEST(UnicodePatterns, LettersAndNumbersOfUnicode16) {
  enum Kind { Letter, Number, Neither };
  struct Case {
    char32_t cp;
    Kind kind;
    const char* what;
  };
  const std::vector<Case> cases = {
      {0x11F04, Letter, "Kawi letter (15.0)"},
      {0x1C89, Letter, "Cyrillic capital tje (16.0)"},
      {0x1C8A, Letter, "Cyrillic small tje (16.0)"},
      {0x10D50, Letter, "Garay capital letter (16.0)"},
      {0x16D43, Letter, "Kirat Rai letter (16.0)"},
      {0x2EBF0, Letter, "CJK extension I (15.1)"},
      {0x11F50, Number, "Kawi digit (15.0)"},
      {0x16D70, Number, "Kirat Rai digit (16.0)"},
      {0x1CCF0, Number, "outlined digit (16.0)"},
      {0x1D2C0, Number, "Kaktovik numeral (15.0)"},
      {0x323B0, Neither, "CJK extension J (17.0)"},
      {0x1171E, Neither, "Ahom medial ra: a letter before 16.0, a mark since"},
      {0x00E9, Letter, "e acute"},
      {0x4E00, Letter, "CJK ideograph"},
      {0x0660, Number, "Arabic-Indic digit"},
      {0x00B2, Number, "superscript two"},
      {0x0021, Neither, "exclamation mark"},
  };
  for (const Case& c : cases) {
    const std::string ch = utf8(c.cp);
    std::vector<std::string> expect;
    switch (c.kind) {
      case Letter: expect = {"a" + ch, "1"}; break;
      case Number: expect = {"a", ch + "1"}; break;
      case Neither: expect = {"a", "1"}; break;
    }
    EXPECT_EQ(pieces(R"(\p{L}+|\p{N}+)", "a" + ch + "1"), expect) << hex(c.cp) << " " << c.what;
  }
}

// Every way of naming a category: negations, bracket classes, long names and
// loose spellings. Case folding stays the library's: a property is not folded
// on its own, it is inside a bracket class.
TEST(UnicodePatterns, Forms) {
  const std::string kawi = utf8(0x11F04), kawi_digit = utf8(0x11F50), tje = utf8(0x1C89);
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {R"(\P{L}+)", "a" + kawi + "!b", {"!"}},
      {R"(\p{^L}+)", "a" + kawi + "!b", {"!"}},
      {R"(\P{^L}+)", "!" + kawi + "a!", {kawi + "a"}},
      {R"([^\s\p{L}]+)", kawi + " !?", {"!?"}},
      {R"([\p{N}x]+)", "-" + kawi_digit + "x1-", {kawi_digit + "x1"}},
      {R"([^\P{N}]+)", "a" + kawi_digit + "b", {kawi_digit}},
      {R"(\p{Letter}+)", "1" + kawi + "a1", {kawi + "a"}},
      {R"(\p{Other_Letter}+)", "a" + kawi, {kawi}},
      {R"(\p{lo}+)", "a" + kawi, {kawi}},
      {R"(\p{ other letter }+)", "a" + kawi, {kawi}},
      {R"(\p{Lu})", "a" + tje, {tje}},
      {R"(\p{Uppercase-Letter})", "a" + tje, {tje}},
      {R"(\p{Nd}+)", "x" + kawi_digit, {kawi_digit}},
      {R"((?i)\p{Lu})", "a", {}},
      {R"((?i)[\p{Lu}])", "a", {"a"}},
      {R"(\\p{L})", "x\\p{L}", {"\\p{L}"}},
      {R"(\p{Greek}+)", "a\xCE\xB1\xCE\xB2", {"\xCE\xB1\xCE\xB2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.pattern, c.text), c.expect) << c.pattern;
  // Failures still name the pattern as written.
  auto bad = Regex::compile(R"(\p{L}\p{Nope})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "invalid regex pattern \\p{L}\\p{Nope}: invalid character property name {Nope}");
}

// Matches of `pattern` in `text` through the library alone, its own tables.
std::vector<std::pair<std::size_t, std::size_t>> library_matches(const std::string& pattern,
                                                                 const std::string& text) {
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  if (onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
               ONIG_SYNTAX_ONIGURUMA, &info) != ONIG_NORMAL) {
    ADD_FAILURE() << "the library rejects " << pattern;
    return {};
  }
  OnigRegion* region = onig_region_new();
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* e = s + text.size();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const OnigUChar* from = s; onig_search(reg, s, e, from, e, region, ONIG_OPTION_NONE) >= 0;) {
    out.emplace_back(region->beg[0], region->end[0]);
    from = s + region->end[0];
  }
  onig_region_free(region, 1);
  onig_free(reg);
  return out;
}

// Every general-category name means what the library means by it: on
// characters that no release since has changed, both give the same matches.
TEST(UnicodePatterns, NamesAsTheLibraryReadsThem) {
  const std::vector<std::string> names = {"L",
                                          "Letter",
                                          "LC",
                                          "Cased_Letter",
                                          "Lu",
                                          "Uppercase_Letter",
                                          "Ll",
                                          "Lowercase_Letter",
                                          "Lt",
                                          "Titlecase_Letter",
                                          "Lm",
                                          "Modifier_Letter",
                                          "Lo",
                                          "Other_Letter",
                                          "M",
                                          "Mark",
                                          "Combining_Mark",
                                          "Mn",
                                          "Nonspacing_Mark",
                                          "Mc",
                                          "Spacing_Mark",
                                          "Me",
                                          "Enclosing_Mark",
                                          "N",
                                          "Number",
                                          "Nd",
                                          "Decimal_Number",
                                          "Nl",
                                          "Letter_Number",
                                          "No",
                                          "Other_Number",
                                          "P",
                                          "Punctuation",
                                          "Pc",
                                          "Connector_Punctuation",
                                          "Pd",
                                          "Dash_Punctuation",
                                          "Ps",
                                          "Open_Punctuation",
                                          "Pe",
                                          "Close_Punctuation",
                                          "Pi",
                                          "Initial_Punctuation",
                                          "Pf",
                                          "Final_Punctuation",
                                          "Po",
                                          "Other_Punctuation",
                                          "S",
                                          "Symbol",
                                          "Sm",
                                          "Math_Symbol",
                                          "Sc",
                                          "Currency_Symbol",
                                          "Sk",
                                          "Modifier_Symbol",
                                          "So",
                                          "Other_Symbol",
                                          "Z",
                                          "Separator",
                                          "Zs",
                                          "Space_Separator",
                                          "Zl",
                                          "Line_Separator",
                                          "Zp",
                                          "Paragraph_Separator",
                                          "C",
                                          "Other",
                                          "Cc",
                                          "Control",
                                          "Cf",
                                          "Format",
                                          "Co",
                                          "Private_Use",
                                          "Cn",
                                          "Unassigned",
                                          "lu",
                                          "UPPERCASE LETTER",
                                          "other-number"};
  // Below U+0897 no release after 14.0 changed a category; the others are
  // old members of categories that have none down there.
  std::string text;
  for (char32_t c = 1; c < 0x897; ++c) append_utf8(text, c);
  for (char32_t c : {0x16EEu, 0x2160u, 0x2028u, 0x2029u, 0xE000u, 0xF8FFu, 0xFFFFu})
    append_utf8(text, c);
  for (const std::string& name : names) {
    ASSERT_TRUE(unicode::category_set(name).has_value()) << name;
    const std::string pattern = "\\p{" + name + "}";
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re.has_value()) << pattern;
    auto ours = (*re)->find_all(text);
    ASSERT_TRUE(ours.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const Match& m : *ours) got.emplace_back(m.begin, m.end);
    EXPECT_EQ(got, library_matches(pattern, text)) << pattern;
  }
  // Whatever was compiled before, these come from the Unicode 16.0 table too
  // (a symbol and a mark that came with it).
  const std::string delete_square = utf8(0x2427), arabic_mark = utf8(0x0897);
  for (const char* name : {"So", "Other_Symbol", "S", "Symbol"}) {
    EXPECT_EQ(pieces(cat("\\p{", name, "}"), "a" + delete_square), std::vector{delete_square})
        << name;
  }
  for (const char* name : {"Cn", "Unassigned", "C", "Other"}) {
    EXPECT_EQ(pieces(cat("[\\p{", name, "}x]+"), "x" + arabic_mark + "x"),
              (std::vector<std::string>{"x", "x"}))
        << name;
    EXPECT_EQ(pieces(cat("\\P{", name, "}+"), "x" + arabic_mark), std::vector{"x" + arabic_mark})
        << name;
  }
  for (const char* other : {"Greek", "Alpha", "digit", "punct", "cntrl", "Any", "L&", ""})
    EXPECT_FALSE(unicode::category_set(other).has_value()) << other;
}

// Every way of writing a class escape, read and case-folded as the library
// reads and folds it: on characters that no release since has changed, our
// patterns and the library's own give the same matches. An escape outside a
// bracket class is never folded under (?i); a bracket class is folded whole,
// escapes inside included. The patterns hide brackets in escapes, comments
// and POSIX brackets, and set the options that change what \w, \d, \s mean.
TEST(UnicodePatterns, ClassEscapesAsTheLibraryReadsThem) {
  std::string text;
  for (char32_t c = 1; c < 0x897; ++c) append_utf8(text, c);
  // A control character before letters of either case, and letters whose
  // folding takes more than one character.
  text +=
      "\x1B"
      "a\x1B"
      "A SS ss \xC3\x9F \xE1\xBA\x9E K k \xE2\x84\xAA [a [A \\b \\B #a #A 7 x";
  const std::vector<std::string> patterns = {
      R"(\p{Lu})",
      R"((?i)\p{Lu})",
      R"((?i:\p{Lu}))",
      R"((?i)\p{^Ll})",
      R"((?i)\P{Ll})",
      R"((?i)[\p{Lu}])",
      R"((?i)[^\p{Ll}])",
      R"((?i)[\P{Ll}0-9])",
      R"((?i)[x\p{Lu}&&[a-z]])",
      R"((?i)[\x{41}-\x{5A}\p{Ll}])",
      R"((?i)[a-z&&[^\p{Lu}]])",
      R"((?i)[]\p{Lu}])",
      R"((?i)[^]\p{Lu}])",
      R"((?i)[\]\p{Lu}])",
      R"((?i)[\[\p{Lu}])",
      R"((?i)\[\p{Lu})",
      R"((?i)\\\p{Lu})",
      R"((?i)[[:alpha:]\p{Lu}])",
      R"((?i)[[:^alpha:]\d])",
      R"((?i)[[:word:]\p{Lu}])",
      R"((?i)[[:foo\p{Lu}]])",
      R"((?i)[a[:]\p{Lu}])",
      R"((?i)(?#[)\p{Lu})",
      R"((?i)(?#\)[)\p{Lu})",
      "(?ix) \\p{Lu} # [ \n \\w",
      "(?i)(?x: \\p{Lu} # ]\n)\\p{Lu}",
      R"((?i)#[\p{Lu}])",
      R"((?i)\c[\p{Lu})",
      R"((?i)[\c[\p{Lu}])",
      R"((?i)\C-[\p{Lu})",
      R"((?i)(?<=\p{Lu})\p{Ll})",
      R"((?i)(?<![\p{Lu}])a)",
      R"((?i)(\p{Lu})\1)",
      R"(\p{Lu}{2})",
      R"(\p{Lu}++)",
      R"((?i)\w)",
      R"((?i)\W)",
      R"((?i)[\W])",
      R"((?i)[^\w\s])",
      R"((?i)[\w-])",
      R"(\d+)",
      R"((?i)\D)",
      R"((?i)[\S])",
      R"(\s+)",
      R"((?i)[\s\d]+)",
      R"((?W)\w+)",
      R"((?P)[\d\s]+)",
      R"((?W:\w)\w)",
      R"((?i)(?W)[\W])",
      R"((?W)(?-W)\w)",
      R"((?D)\d(?S)\s\w)",
      R"((?D)\d+)",
      R"((?i)[[:a]\p{Lu}:]]?)",
      R"((?:(?W)\w)\w)",
  };
  for (const std::string& pattern : patterns) {
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re.has_value()) << pattern << ": " << re.error();
    auto ours = (*re)->find_all(text);
    ASSERT_TRUE(ours.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const Match& m : *ours) got.emplace_back(m.begin, m.end);
    const auto expect = library_matches(pattern, text);
    EXPECT_FALSE(expect.empty()) << pattern;
    EXPECT_EQ(got, expect) << pattern;
  }
}

// Where options and comments end, read as the library reads them, shown on
// characters of Unicode 15.0 and 16.0 that an escape left to the library
// would miss: (?-x) and the end of a (?x:...) group end the extended syntax,
// so a "#" after them is no comment; options set inside a group end with it,
// and so do the group's own.
TEST(UnicodePatterns, OptionsEndWhereTheLibraryEndsThem) {
  const std::string kawi = utf8(0x11F04), kawi_digit = utf8(0x11F50);
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {R"((?x)(?-x)#\p{L}+)", "#" + kawi, {"#" + kawi}},
      {R"((?x:a)#\p{L})", "a#" + kawi, {"a#" + kawi}},
      {R"((?D:(?W))\d)", "x" + kawi_digit, {kawi_digit}},
      {R"((?D:\d)\d)", "1" + kawi_digit, {"1" + kawi_digit}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(c.pattern, c.text), c.expect) << c.pattern;
}

// What the library refuses stays refused, with its message for the pattern
// as written, among them a class escape at either end of a range. Callouts,
// whose contents follow rules of their own, are refused as well.
TEST(UnicodePatterns, Refused) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"([a-\w])", "char-class value at end of range"},
           {R"([\w-a])", "unmatched range specifier in char-class"},
           {R"([\p{L}-\p{N}])", "unmatched range specifier in char-class"},
           {R"([[:foo:]\p{L}])", "invalid POSIX bracket type"},
           {R"((?i)[\p{L})", "premature end of char-class"},
           {R"(\p{L}(*FAIL)|x)", "callouts are not supported"},
           {R"(\p{L}(?{x})|x)", "callouts are not supported"},
           {R"((?(?{x})\p{L}|x))", "callouts are not supported"},
       }) {
    auto re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error(), cat("invalid regex pattern ", c.pattern, ": ", c.error));
  }
}

// \w, \d and \s with their negations, outside and inside bracket classes,
// folded or not, on characters of Unicode 15.0 and 16.0 (which the library's
// tables lack) and a few older ones. \w is the library's Word: no joiners.
TEST(UnicodePatterns, ClassEscapesOfUnicode16) {
  struct Case {
    char32_t cp;
    bool word, digit, space;
    const char* what;
  };
  const std::vector<Case> cases = {
      {0x105C0, true, false, false, "Todhri letter (16.0)"},
      {0x11F04, true, false, false, "Kawi letter (15.0)"},
      {0x1E5D0, true, false, false, "Ol Onal letter (16.0)"},
      {0x0897, true, false, false, "Arabic pepet, a mark (16.0)"},
      {0x10D40, true, true, false, "Garay digit (16.0)"},
      {0x11F50, true, true, false, "Kawi digit (15.0)"},
      {0x16D70, true, true, false, "Kirat Rai digit (16.0)"},
      {0x1CCF0, true, true, false, "outlined digit (16.0)"},
      {0x1E4F0, true, true, false, "Nag Mundari digit (15.0)"},
      {0x1D2C0, false, false, false, "Kaktovik numeral, not decimal (15.0)"},
      {0x323B0, false, false, false, "CJK extension J (17.0)"},
      {0x200C, false, false, false, "zero-width non-joiner"},
      {0x3000, false, false, true, "ideographic space"},
      {0x0085, false, false, true, "next line"},
      {'_', true, false, false, "low line"},
  };
  struct Escape {
    char letter;
    bool Case::*member;
  };
  for (const Case& c : cases) {
    const std::string ch = utf8(c.cp);
    for (const Escape& e :
         {Escape{'w', &Case::word}, Escape{'d', &Case::digit}, Escape{'s', &Case::space}}) {
      const std::string lower = cat("\\", e.letter);
      const std::string upper = cat("\\", static_cast<char>(e.letter - 'a' + 'A'));
      const bool in = c.*e.member;
      for (const auto& [pattern, matches] : std::vector<std::pair<std::string, bool>>{
               {lower, in},
               {upper, !in},
               {"[" + lower + "]", in},
               {"[" + upper + "]", !in},
               {"[^" + upper + "]", in},
               {"(?i)" + lower, in},
               {"(?i)[" + upper + "]", !in},
               {"[x" + lower + "&&" + lower + "]", in},
           }) {
        EXPECT_EQ(pieces(pattern, ch), matches ? std::vector{ch} : std::vector<std::string>{})
            << pattern << " on " << hex(c.cp) << " " << c.what;
      }
    }
  }
}

// Twenty categories before a folded \p{Lu}, removed from the text: "a" is no
// upper-case letter, so it stays, however many properties came before.
// The same files give the same ids before and after loading files that name
// all thirty categories between them.
TEST(UnicodePatterns, SameIdsWhateverWasLoadedBefore) {
  const std::string many =
      R"((?!)\p{Ll}\p{Lt}\p{Lm}\p{Lo}\p{Mn}\p{Mc}\p{Me}\p{Nd}\p{Nl}\p{No}\p{Pc}\p{Pd}\p{Ps})"
      R"(\p{Pe}\p{Pi}\p{Pf}\p{Po}\p{Sm}\p{Sc}\p{Sk}|(?i:\p{Lu}))";
  auto file = [](const std::string& pattern) {
    testing::Tiny t({"a", "B"});
    t.doc["pre_tokenizer"] = {{"type", "Split"},
                              {"pattern", {{"Regex", pattern}}},
                              {"behavior", "Removed"},
                              {"invert", false}};
    return t;
  };
  const testing::Tiny reproducer = file(many), alone = file(R"((?i:\p{Lu}))");
  const std::vector<std::uint32_t> kept = {reproducer.id("a")};
  EXPECT_EQ(testing::encode_ok(reproducer.load(), "aB"), kept);
  EXPECT_EQ(testing::encode_ok(alone.load(), "aB"), kept);
  const char* names[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                         "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                         "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cn", "Cs"};
  for (std::size_t k = 0; k < std::size(names); ++k) {
    const auto* next = names[(k + 1) % std::size(names)];
    file(cat("\\p{", names[k], "}|[\\p{", next, "}]")).load();
  }
  EXPECT_EQ(testing::encode_ok(reproducer.load(), "aB"), kept);
  EXPECT_EQ(testing::encode_ok(alone.load(), "aB"), kept);
}

}  // namespace
}  // namespace vemo::tokenizer
