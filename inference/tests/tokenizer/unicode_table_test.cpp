// The generated Unicode 16.0 tables, general categories and binary
// properties, against the release's published counts and the earlier
// release that ICU carries.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tiny.h"
#include "tokenizer/unicode.h"

namespace vemo::tokenizer {
namespace {

using testing::hex;
using unicode::GeneralCategory;

// ---- the table -----------------------------------------------------------------

// The release's published total: 154,998 graphic and format characters.
TEST(UnicodeTable, CountsOfTheRelease) {
  EXPECT_STREQ(unicode::kUnicodeVersion, "16.0.0");
  const auto runs = unicode::category_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().first, 0u);
  std::size_t counts[unicode::kCategoryCount] = {};
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const std::uint32_t end = k + 1 < runs.size() ? runs[k + 1].first : 0x110000;
    ASSERT_LT(runs[k].first, end) << "runs out of order at " << k;
    counts[static_cast<std::size_t>(runs[k].category)] += end - runs[k].first;
  }
  auto n = [&](GeneralCategory c) { return counts[static_cast<std::size_t>(c)]; };
  EXPECT_EQ(n(GeneralCategory::Cs), 2048u);
  EXPECT_EQ(n(GeneralCategory::Co), 137468u);
  EXPECT_EQ(n(GeneralCategory::Cc), 65u);
  EXPECT_EQ(0x110000 - n(GeneralCategory::Cn) - n(GeneralCategory::Cs) - n(GeneralCategory::Co) -
                n(GeneralCategory::Cc),
            154998u);
}

// ICU carries an earlier release: every code point it assigns has the same
// category here, but for the one character that Unicode 16.0 recategorised.
TEST(UnicodeTable, AgreesWithIcuOnEarlierCharacters) {
  const int icu_major = std::atoi(U_UNICODE_VERSION);
  if (icu_major > 16) GTEST_SKIP() << "ICU carries Unicode " << U_UNICODE_VERSION;
  // ICU's UCharCategory values in order.
  const GeneralCategory from_icu[] = {
      GeneralCategory::Cn, GeneralCategory::Lu, GeneralCategory::Ll, GeneralCategory::Lt,
      GeneralCategory::Lm, GeneralCategory::Lo, GeneralCategory::Mn, GeneralCategory::Me,
      GeneralCategory::Mc, GeneralCategory::Nd, GeneralCategory::Nl, GeneralCategory::No,
      GeneralCategory::Zs, GeneralCategory::Zl, GeneralCategory::Zp, GeneralCategory::Cc,
      GeneralCategory::Cf, GeneralCategory::Co, GeneralCategory::Cs, GeneralCategory::Pd,
      GeneralCategory::Ps, GeneralCategory::Pe, GeneralCategory::Pc, GeneralCategory::Po,
      GeneralCategory::Sm, GeneralCategory::Sc, GeneralCategory::Sk, GeneralCategory::So,
      GeneralCategory::Pi, GeneralCategory::Pf};
  std::vector<std::string> differ;
  std::size_t added = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    const GeneralCategory ours = unicode::general_category(c);
    if (t == U_UNASSIGNED) {
      if (ours != GeneralCategory::Cn) ++added;
      continue;
    }
    if (from_icu[t] != ours) differ.push_back(hex(c));
  }
  // AHOM CONSONANT SIGN MEDIAL RA: Lo before 16.0, Mn since.
  if (icu_major < 16) {
    EXPECT_EQ(differ, std::vector<std::string>{"U+1171E"});
  } else {
    EXPECT_EQ(differ, std::vector<std::string>{});
  }
  // 627 characters came with 15.1 and 5,185 with 16.0.
  if (std::string(U_UNICODE_VERSION) == "15.0") {
    EXPECT_EQ(added, 627u + 5185u);
  }
}

// The binary property tables against the earlier release in ICU: the same on
// every code point ICU assigns, but for the combining Latin small letters
// that Unicode 16.0 made Alphabetic.
TEST(UnicodeTable, PropertiesAgreeWithIcuOnEarlierCharacters) {
  const int icu_major = std::atoi(U_UNICODE_VERSION);
  if (icu_major > 16) GTEST_SKIP() << "ICU carries Unicode " << U_UNICODE_VERSION;
  struct Property {
    unicode::BinaryProperty ours;
    UProperty icu;
    std::vector<std::string> only_ours;  // before 16.0
  };
  std::vector<std::string> combining_latin;
  for (char32_t c = 0x0363; c <= 0x036F; ++c) combining_latin.push_back(hex(c));
  for (char32_t c = 0x1DD3; c <= 0x1DE6; ++c) combining_latin.push_back(hex(c));
  for (const Property& p : std::vector<Property>{
           {unicode::BinaryProperty::Alphabetic, UCHAR_ALPHABETIC, combining_latin},
           {unicode::BinaryProperty::WhiteSpace, UCHAR_WHITE_SPACE, {}},
           {unicode::BinaryProperty::JoinControl, UCHAR_JOIN_CONTROL, {}},
       }) {
    const auto ranges = unicode::binary_property(p.ours);
    ASSERT_FALSE(ranges.empty());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      ASSERT_LE(ranges[k].first, ranges[k].last);
      if (k > 0) {
        ASSERT_LT(ranges[k - 1].last + 1, ranges[k].first) << "not merged at " << k;
      }
    }
    std::vector<std::string> only_ours, only_icu;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
      const bool ours = unicode::contains(ranges, c);
      const bool icu = u_hasBinaryProperty(static_cast<UChar32>(c), p.icu) != 0;
      if (ours && !icu) only_ours.push_back(hex(c));
      if (icu && !ours) only_icu.push_back(hex(c));
    }
    EXPECT_EQ(only_ours, icu_major < 16 ? p.only_ours : std::vector<std::string>{});
    EXPECT_EQ(only_icu, std::vector<std::string>{});
  }
}

// Union, complement and membership over range lists, at the ends of the code
// space and where ranges touch.
TEST(UnicodeTable, RangeLists) {
  using R = unicode::CodeRanges;
  struct Case {
    R a, b, both;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}},
           {{{0, 0}}, {}, {{0, 0}}},
           {{{0, 4}}, {{5, 9}}, {{0, 9}}},
           {{{0, 4}}, {{6, 9}}, {{0, 4}, {6, 9}}},
           {{{0, 9}}, {{3, 4}}, {{0, 9}}},
           {{{2, 3}, {10, 12}}, {{0, 1}, {4, 5}, {11, 20}}, {{0, 5}, {10, 20}}},
           {{{0x10FFFF, 0x10FFFF}}, {{0, 0x10FFFE}}, {{0, 0x10FFFF}}},
       }) {
    EXPECT_EQ(unicode::union_of(c.a, c.b), c.both);
    EXPECT_EQ(unicode::union_of(c.b, c.a), c.both);
  }
  EXPECT_EQ(unicode::complement(R{}), (R{{0, 0x10FFFF}}));
  EXPECT_EQ(unicode::complement(R{{0, 0x10FFFF}}), R{});
  EXPECT_EQ(unicode::complement(R{{0, 4}, {10, 0x10FFFF}}), (R{{5, 9}}));
  EXPECT_EQ(unicode::complement(R{{1, 4}, {10, 0x10FFFE}}),
            (R{{0, 0}, {5, 9}, {0x10FFFF, 0x10FFFF}}));
  const R r = {{1, 4}, {10, 10}, {0x10FFFF, 0x10FFFF}};
  for (char32_t c : {0u, 5u, 9u, 11u, 0x10FFFEu}) EXPECT_FALSE(unicode::contains(r, c)) << hex(c);
  for (char32_t c : {1u, 4u, 10u, 0x10FFFFu}) EXPECT_TRUE(unicode::contains(r, c)) << hex(c);
  EXPECT_FALSE(unicode::contains(R{}, 0));
}

}  // namespace
}  // namespace vemo::tokenizer
