// Unicode character data for the tokenizer: general categories and the
// binary properties the character classes are built from. Tokenizer files
// are written for Unicode 16.0, newer than the tables the regular-expression
// library and ICU carry, so the patterns and the pre-tokenizers take their
// classes from here (generated from that release).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// An inclusive range of code points. A list of them is kept in order,
// disjoint and with adjacent ranges merged.
struct CodeRange {
  char32_t first;
  char32_t last;
  bool operator==(const CodeRange&) const = default;
};
using CodeRanges = std::vector<CodeRange>;

enum class BinaryProperty : std::uint8_t { Alphabetic, WhiteSpace, JoinControl };

// The code points that have property `p` (the generated tables).
std::span<const CodeRange> binary_property(BinaryProperty p);

// Alphabetic, marks, decimal digits and connector punctuation: the word
// characters of the regular-expression library for Unicode text.
const CodeRanges& word_characters();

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

// The code points of `set`.
CodeRanges code_ranges(CategorySet set);

// The code points in `a` or in `b`.
CodeRanges union_of(std::span<const CodeRange> a, std::span<const CodeRange> b);
// The code points up to U+10FFFF that are not in `a`.
CodeRanges complement(std::span<const CodeRange> a);
// Whether `c` lies in one of `ranges`.
bool contains(std::span<const CodeRange> ranges, char32_t c);

}  // namespace vemo::tokenizer::unicode
