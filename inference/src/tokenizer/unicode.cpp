/*
 * Answers Unicode general-category and range questions from the generated run table.
 * general_category binary-searches the runs. category_set maps a regular-expression property name
 * to a bit set of categories, and code_ranges turns such a set into sorted, merged code-point
 * ranges. union_of, complement and contains work on range lists kept in that form, which append
 * maintains as ranges are built. word_characters combines the Alphabetic property with the mark,
 * decimal digit and connector categories on first use and keeps the result.
 */
#include "tokenizer/unicode.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace vemo::tokenizer::unicode {

namespace {

using enum GeneralCategory;

// These category groups match the one-letter property values; kCased is the LC value.
constexpr CategorySet kLetters = bit(Lu) | bit(Ll) | bit(Lt) | bit(Lm) | bit(Lo);
constexpr CategorySet kCased = bit(Lu) | bit(Ll) | bit(Lt);
constexpr CategorySet kMarks = bit(Mn) | bit(Mc) | bit(Me);
constexpr CategorySet kNumbers = bit(Nd) | bit(Nl) | bit(No);
constexpr CategorySet kPunctuation =
    bit(Pc) | bit(Pd) | bit(Ps) | bit(Pe) | bit(Pi) | bit(Pf) | bit(Po);
constexpr CategorySet kSymbols = bit(Sm) | bit(Sc) | bit(Sk) | bit(So);
constexpr CategorySet kSeparators = bit(Zs) | bit(Zl) | bit(Zp);
// kOthers includes Cs and Cn, so the C class covers surrogates and unassigned code points as well.
constexpr CategorySet kOthers = bit(Cc) | bit(Cf) | bit(Cs) | bit(Co) | bit(Cn);

struct Name {
  std::string_view key;  // lowercase, without separators
  CategorySet set;
};

// The general-category names the regular-expression library knows. The POSIX
// class names that double as aliases ("digit", "punct", "cntrl") mean other
// sets there and are left out.
constexpr Name kNames[] = {
    {"l", kLetters},
    {"letter", kLetters},
    {"lc", kCased},
    {"casedletter", kCased},
    {"lu", bit(Lu)},
    {"uppercaseletter", bit(Lu)},
    {"ll", bit(Ll)},
    {"lowercaseletter", bit(Ll)},
    {"lt", bit(Lt)},
    {"titlecaseletter", bit(Lt)},
    {"lm", bit(Lm)},
    {"modifierletter", bit(Lm)},
    {"lo", bit(Lo)},
    {"otherletter", bit(Lo)},
    {"m", kMarks},
    {"mark", kMarks},
    {"combiningmark", kMarks},
    {"mn", bit(Mn)},
    {"nonspacingmark", bit(Mn)},
    {"mc", bit(Mc)},
    {"spacingmark", bit(Mc)},
    {"me", bit(Me)},
    {"enclosingmark", bit(Me)},
    {"n", kNumbers},
    {"number", kNumbers},
    {"nd", bit(Nd)},
    {"decimalnumber", bit(Nd)},
    {"nl", bit(Nl)},
    {"letternumber", bit(Nl)},
    {"no", bit(No)},
    {"othernumber", bit(No)},
    {"p", kPunctuation},
    {"punctuation", kPunctuation},
    {"pc", bit(Pc)},
    {"connectorpunctuation", bit(Pc)},
    {"pd", bit(Pd)},
    {"dashpunctuation", bit(Pd)},
    {"ps", bit(Ps)},
    {"openpunctuation", bit(Ps)},
    {"pe", bit(Pe)},
    {"closepunctuation", bit(Pe)},
    {"pi", bit(Pi)},
    {"initialpunctuation", bit(Pi)},
    {"pf", bit(Pf)},
    {"finalpunctuation", bit(Pf)},
    {"po", bit(Po)},
    {"otherpunctuation", bit(Po)},
    {"s", kSymbols},
    {"symbol", kSymbols},
    {"sm", bit(Sm)},
    {"mathsymbol", bit(Sm)},
    {"sc", bit(Sc)},
    {"currencysymbol", bit(Sc)},
    {"sk", bit(Sk)},
    {"modifiersymbol", bit(Sk)},
    {"so", bit(So)},
    {"othersymbol", bit(So)},
    {"z", kSeparators},
    {"separator", kSeparators},
    {"zs", bit(Zs)},
    {"spaceseparator", bit(Zs)},
    {"zl", bit(Zl)},
    {"lineseparator", bit(Zl)},
    {"zp", bit(Zp)},
    {"paragraphseparator", bit(Zp)},
    {"c", kOthers},
    {"other", kOthers},
    {"cc", bit(Cc)},
    {"control", bit(Cc)},
    {"cf", bit(Cf)},
    {"format", bit(Cf)},
    {"cs", bit(Cs)},
    {"surrogate", bit(Cs)},
    {"co", bit(Co)},
    {"privateuse", bit(Co)},
    {"cn", bit(Cn)},
    {"unassigned", bit(Cn)},
};

}  // namespace

GeneralCategory general_category(char32_t c) {
  const auto runs = category_runs();
  // Values beyond the code space count as unassigned instead of being looked up in the table.
  if (c > 0x10FFFF) return Cn;
  // The last run whose first code point is not past c.
  auto it = std::upper_bound(runs.begin(), runs.end(), c,
                             [](char32_t v, const CategoryRun& r) { return v < r.first; });
  // std::prev is valid because the runs cover the code space from U+0000, so upper_bound never
  // returns begin. Example: runs start at 0x41 and 0x5B; for c = 0x50, upper_bound lands on the
  // 0x5B run and prev picks the 0x41 run.
  return std::prev(it)->category;
}

std::optional<CategorySet> category_set(std::string_view name) {
  std::string key;
  for (char ch : name) {
    // Separators are dropped and ASCII capitals lowered. "Uppercase_Letter" and "uppercase letter"
    // both reach the key "uppercaseletter", and "LU" reaches "lu".
    if (ch == ' ' || ch == '-' || ch == '_') continue;
    // Only ASCII case is folded, so any non-ASCII byte rejects the name.
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  }
  // Linear search over the table; no key appears twice in kNames.
  for (const Name& n : kNames) {
    if (n.key == key) return n.set;
  }
  return std::nullopt;
}

namespace {

// Appends [first, last] to ranges in order, merging it with the last one
// when they touch or overlap.
void append(CodeRanges& out, char32_t first, char32_t last) {
  // The +1 merges ranges that are merely adjacent: [0x41,0x5A] followed by [0x5B,0x60] becomes
  // [0x41,0x60]. Callers must pass ranges in increasing order of first. The max keeps a range
  // contained in the last one from shrinking it.
  if (!out.empty() && first <= out.back().last + 1) {
    out.back().last = std::max(out.back().last, last);
  } else {
    out.push_back({first, last});
  }
}

}  // namespace

CodeRanges code_ranges(CategorySet set) {
  CodeRanges out;
  const auto runs = category_runs();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if ((set & bit(runs[k].category)) == 0) continue;
    // A run ends one code point before the next run begins; the final run reaches U+10FFFF.
    const char32_t last = k + 1 < runs.size() ? runs[k + 1].first - 1 : 0x10FFFF;
    // Neighbouring runs of selected categories merge through append, so an Lu run followed by an
    // Ll run gives one range.
    append(out, runs[k].first, last);
  }
  return out;
}

CodeRanges union_of(std::span<const CodeRange> a, std::span<const CodeRange> b) {
  CodeRanges out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Works like a merge step: it takes the range with the smaller start and prefers a on ties, so
    // append sees starts in order and can fold overlaps.
    const bool from_a = j == b.size() || (i < a.size() && a[i].first <= b[j].first);
    const CodeRange& r = from_a ? a[i++] : b[j++];
    append(out, r.first, r.last);
  }
  return out;
}

CodeRanges complement(std::span<const CodeRange> a) {
  CodeRanges out;
  char32_t next = 0;  // the first code point not yet covered
  for (const CodeRange& r : a) {
    // Each gap before a range becomes an output range; this relies on the input being sorted and
    // disjoint.
    if (r.first > next) out.push_back({next, r.first - 1});
    // For a range ending at U+10FFFF, next becomes 0x110000, and the final test then appends
    // nothing.
    next = r.last + 1;
  }
  // Example: {[0x41,0x5A]} gives [0,0x40] and [0x5B,0x10FFFF]. An empty input gives the whole code
  // space.
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return out;
}

const CodeRanges& word_characters() {
  // Built on the first call and kept for the rest of the program; C++ guarantees that a
  // function-local static is initialized only once, even across threads.
  static const CodeRanges r =
      union_of(binary_property(BinaryProperty::Alphabetic),
               code_ranges(bit(Mn) | bit(Mc) | bit(Me) | bit(Nd) | bit(Pc)));
  return r;
}

bool contains(std::span<const CodeRange> ranges, char32_t c) {
  // The first range that ends at or after c.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const CodeRange& r, char32_t v) { return r.last < v; });
  // lower_bound finds the first range that does not end before c. c is inside only if that range
  // also starts at or before c; otherwise c lies in a gap, or past every range.
  return it != ranges.end() && it->first <= c;
}

}  // namespace vemo::tokenizer::unicode
