// Split patterns take their general categories (\p{..}) from the Unicode
// 16.0 table while everything else stays the regex library's.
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
  // The library holds twenty properties of its own making, fewer than the
  // sets named above: the later ones are spelt out as classes, still from
  // the Unicode 16.0 table (a symbol and a mark that came with it).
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

}  // namespace
}  // namespace vemo::tokenizer
