// The generated Unicode 16.0 general-category table, against the release's
// published counts and the earlier release that ICU carries.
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

}  // namespace
}  // namespace vemo::tokenizer
