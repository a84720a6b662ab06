// Unicode general categories for the split patterns of tokenizer files. The
// tokenizers these files are written for match \p{..} with Unicode 16.0,
// newer than the tables the regular-expression library carries, so the
// patterns take their categories from here (generated from that release).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::tokenizer::unicode {

extern const char* const kUnicodeVersion;

enum class GeneralCategory : std::uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,
};
inline constexpr std::size_t kCategoryCount = 30;

struct CategoryRun {
  std::uint32_t first;  // the run ends where the next one begins
  GeneralCategory category;
};

// Runs of equal category over the whole code space, U+0000 to U+10FFFF, in
// order (the generated table).
std::span<const CategoryRun> category_runs();

GeneralCategory general_category(char32_t c);

// One bit per GeneralCategory.
using CategorySet = std::uint32_t;

inline constexpr CategorySet bit(GeneralCategory c) {
  return CategorySet{1} << static_cast<unsigned>(c);
}

// The categories a property name stands for: a one- or two-letter value
// ("L", "Lu", "LC") or its long name ("Letter", "Uppercase_Letter"), compared
// as the regular-expression library compares property names (ASCII case,
// spaces, '-' and '_' ignored). Empty for any other name, scripts and binary
// properties included.
std::optional<CategorySet> category_set(std::string_view name);

// The code points of `set` as inclusive ranges in order, adjacent ones merged.
std::vector<std::pair<char32_t, char32_t>> code_ranges(CategorySet set);

}  // namespace vemo::tokenizer::unicode
