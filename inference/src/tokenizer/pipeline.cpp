/*
 * Builds and runs the text stages of a tokenizer described in JSON: normalizers rewrite one
 * string, pre-tokenizers split a list of pieces, decoders turn token strings back into text, and
 * post-processors are only checked by type. Each parse_* function reads one JSON object by its
 * "type" field into a tagged struct, recursing for Sequence, and the matching apply switches on
 * that kind, with Sequence running its children in order. Stages that can enlarge text check a
 * GrowthLimit built from the input size: a cheap upper bound is tried first, and the exact size is
 * counted only when that bound would pass the limit. Splitting works on byte ranges (Seg) that
 * emit turns into pieces, and the byte-level stages share one lazily built table between bytes and
 * characters.
 */
#include "tokenizer/pipeline.h"

#include <algorithm>
#include <array>

#include "error/error.h"
#include "tokenizer/text.h"

namespace vemo::tokenizer {

namespace {

using Err = std::unexpected<std::string>;

// The word pattern of the byte-level pre-tokenizer.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// to_char holds the UTF-8 text of the character each byte maps to, and to_byte is its inverse
// indexed by code point; 512 entries cover every code point the mapping hands out, whose highest
// is 323.
struct ByteTables {
  std::array<std::string, 256> to_char;
  std::array<std::int16_t, 512> to_byte;  // code point -> byte, -1 when none
};

// Built once, on first use, as a function-local static. Bytes in the three direct ranges keep
// their own value as code point; the other 68 get 256, 257, ... in byte order. Example: byte 0 is
// the first non-direct byte, so it maps to 256, while byte '!' maps to itself.
const ByteTables& byte_tables() {
  static const ByteTables t = [] {
    ByteTables bt;
    bt.to_byte.fill(-1);
    std::array<bool, 256> direct{};
    for (unsigned b = 0; b < 256; ++b) {
      direct[b] = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    }
    unsigned extra = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const char32_t cp = direct[b] ? b : 256 + extra++;
      append_utf8(bt.to_char[b], cp);
      bt.to_byte[cp] = static_cast<std::int16_t>(b);
    }
    return bt;
  }();
  return t;
}

// A byte range [b, e) of one piece's text; is_match marks a range the splitter matched, or, after
// apply_behavior, one to drop.
struct Seg {
  std::size_t b;
  std::size_t e;
  bool is_match;
};

// Covers the whole text with alternating gaps and matches, and expects the matches in ascending,
// non-overlapping order. Example: "a-b" with a match at [1, 2) gives [0, 1) gap, [1, 2) match, [2,
// 3) gap.
std::vector<Seg> segs_from_matches(std::string_view text, const std::vector<Match>& matches) {
  std::vector<Seg> segs;
  // An empty text yields one empty gap, which emit later drops, so an empty piece produces no
  // output.
  if (text.empty()) return {Seg{0, 0, false}};
  std::size_t prev = 0;
  for (const Match& m : matches) {
    if (prev != m.begin) segs.push_back({prev, m.begin, false});
    segs.push_back({m.begin, m.end, true});
    prev = m.end;
  }
  if (prev != text.size()) segs.push_back({prev, text.size(), false});
  return segs;
}

// Each character for which pred holds becomes its own one-character match and the runs between
// become gaps. Example: Digits on "a12" gives [a] gap, [1] match, [2] match; Contiguous later
// joins the two digits.
template <class Pred>
std::vector<Seg> segs_from_chars(std::string_view text, Pred pred) {
  std::vector<Seg> segs;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    if (pred(c)) {
      if (last < i) segs.push_back({last, i, false});
      segs.push_back({i, i + len, true});
      last = i + len;
    }
    i += len;
  }
  if (text.size() > last) segs.push_back({last, text.size(), false});
  return segs;
}

// Runs of word characters and runs of other visible characters; the runs of
// whitespace between them are marked for removal.
std::vector<Seg> segs_by_word_class(std::string_view text) {
  std::vector<Seg> segs;
  int prev = -1;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    // Class 0 is whitespace, 1 a word character, 2 anything else; a change of class starts a new
    // segment, and prev starting at -1 makes the first character always start one, so segs.back()
    // is never reached on an empty vector.
    const int cls = is_whitespace(c) ? 0 : is_word_char(c) ? 1 : 2;
    if (cls == prev) {
      segs.back().e = i + len;
    } else {
      segs.push_back({i, i + len, cls == 0});
    }
    prev = cls;
    i += len;
  }
  return segs;
}

// Which pieces survive a split and how matches join their neighbours.
std::vector<Seg> apply_behavior(const std::vector<Seg>& segs, SplitBehavior behavior) {
  std::vector<Seg> out;  // is_match here means "remove"
  bool prev_match = false;
  switch (behavior) {
    // Every segment is kept, matches and gaps as separate pieces.
    case SplitBehavior::Isolated:
      for (const Seg& s : segs) out.push_back({s.b, s.e, false});
      break;
    // Matches keep their flag, so emit drops them and only the gaps survive.
    case SplitBehavior::Removed: out = segs; break;
    // Adjacent segments with the same flag fuse, so a run of one-character digit matches becomes a
    // single piece.
    case SplitBehavior::Contiguous:
      for (const Seg& s : segs) {
        if (s.is_match == prev_match && !out.empty()) {
          out.back().e = s.e;
        } else {
          out.push_back({s.b, s.e, false});
        }
        prev_match = s.is_match;
      }
      break;
    // A match is appended to the gap before it: "a-b" split on "-" gives "a-" and "b". A match at
    // the start or right after another match stands alone.
    case SplitBehavior::MergedWithPrevious:
      for (const Seg& s : segs) {
        if (s.is_match && !prev_match && !out.empty()) {
          out.back().e = s.e;
        } else {
          out.push_back({s.b, s.e, false});
        }
        prev_match = s.is_match;
      }
      break;
    // The mirror of the case above, walked from the end: "a-b" gives "a" and "-b". The reverse
    // restores text order.
    case SplitBehavior::MergedWithNext:
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->is_match && !prev_match && !out.empty()) {
          out.back().b = it->b;
        } else {
          out.push_back({it->b, it->e, false});
        }
        prev_match = it->is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
  }
  return out;
}

// Inverting flips the flags before the behavior runs, so Removed then drops the gaps and keeps the
// matches. Empty ranges never become pieces, and only a piece starting at offset 0 of a piece at
// the origin stays at the origin.
void emit(const Piece& src, std::vector<Seg>& segs, SplitBehavior behavior, bool invert,
          std::vector<Piece>& out) {
  if (invert) {
    for (Seg& s : segs) s.is_match = !s.is_match;
  }
  for (const Seg& s : apply_behavior(segs, behavior)) {
    if (s.is_match || s.e == s.b) continue;
    out.push_back(Piece{src.text.substr(s.b, s.e - s.b), src.at_origin && s.b == 0});
  }
}

// Compares the byte prefix; callers pass one whole UTF-8 character as ch, so this tests the first
// character.
bool starts_with_char(std::string_view text, std::string_view ch) {
  return text.substr(0, ch.size()) == ch;
}

// Replaces left to right without overlap and leaves text untouched when from is empty or absent;
// the result is built in a new string so each byte is copied once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Counts the same non-overlapping left-to-right hits that replace_all replaces, so size
// predictions match the real result. Callers pass a non-empty literal or a single space.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string_view::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Replaces every match of `pattern` in `text` with `content`, the new text
// made only once its size is known to fit `limit` together with the `others`
// bytes of the stage's other texts. When even a match at every place could
// not pass the limit (real files: a space into a three-byte marker) the size
// is not worked out first. Sets `lead_cut` when the text loses its first
// characters with nothing put in their place.
TextResult<void> replace_matches(std::string& text, const Pattern& pattern,
                                 std::string_view content, std::size_t others,
                                 const GrowthLimit& limit, std::string_view what, bool* lead_cut) {
  const std::string_view lit = pattern.literal;
  const bool literal = !pattern.regex && !lit.empty();
  // A literal can hit at most size / literal-size times; a regex may match empty at every byte
  // boundary, hence size + 1. Example: 12-byte text, 2-byte literal, 3-byte content gives
  // most_hits 6 and a bound of others + 12 + 18.
  const std::size_t most_hits = literal ? text.size() / lit.size() : text.size() + 1;
  // The bound ignores the bytes a match removes, so it can only overestimate; the exact count runs
  // just when this bound passes the limit.
  if (others + text.size() + most_hits * content.size() > limit.max) {
    std::size_t hits = 0, removed = 0;
    if (literal) {
      hits = count_of(text, lit);
      removed = hits * lit.size();
    } else {
      auto r = pattern.for_each(text, [&](const Match& m) {
        ++hits;
        removed += m.end - m.begin;
      });
      if (!r) return r;
    }
    // Exact size is the others, plus the text, minus the matched bytes, plus one content per hit.
    // Example: 12-byte text, 4 hits of 2 bytes, 3-byte content gives 12 - 8 + 12 = 16.
    if (auto r = limit.check(what, others + text.size() - removed + hits * content.size()); !r)
      return r;
  }
  // An empty literal is not taken as literal here; it goes through for_each, where literal_matches
  // yields an empty match at each character boundary.
  if (literal) {
    if (lead_cut != nullptr && content.empty() && text.starts_with(lit)) *lead_cut = true;
    replace_all(text, lit, content);
    return {};
  }
  std::string out;
  std::size_t prev = 0;
  bool any = false;
  // The output buffer is set up only at the first match; with no match at all the text is left as
  // it was.
  auto r = pattern.for_each(text, [&](const Match& m) {
    if (!any) {
      if (lead_cut != nullptr && content.empty() && m.begin == 0 && m.end > 0) *lead_cut = true;
      out.reserve(text.size());
      any = true;
    }
    out.append(text, prev, m.begin - prev);
    out.append(content);
    prev = m.end;
  });
  if (!r) return r;
  if (!any) return {};
  out.append(text, prev, std::string::npos);
  text = std::move(out);
  return {};
}

// Sum of byte sizes, the starting point for the size bounds below.
std::size_t total_size(const std::vector<std::string>& tokens) {
  std::size_t n = 0;
  for (const std::string& t : tokens) n += t.size();
  return n;
}

std::size_t total_size(const std::vector<Piece>& pieces) {
  std::size_t n = 0;
  for (const Piece& p : pieces) n += p.text.size();
  return n;
}

// Gives the stage name used in limit and error messages.
const char* name_of(Normalizer::Kind kind) {
  switch (kind) {
    case Normalizer::Kind::Nfc: return "normalizer NFC";
    case Normalizer::Kind::Nfd: return "normalizer NFD";
    case Normalizer::Kind::Nfkc: return "normalizer NFKC";
    case Normalizer::Kind::Nfkd: return "normalizer NFKD";
    case Normalizer::Kind::Lowercase: return "normalizer Lowercase";
    case Normalizer::Kind::Replace: return "normalizer Replace";
    case Normalizer::Kind::Prepend: return "normalizer Prepend";
    case Normalizer::Kind::Strip: return "normalizer Strip";
    case Normalizer::Kind::Sequence: return "normalizer Sequence";
  }
  return "normalizer";
}

// ---- JSON field access -------------------------------------------------------

std::string type_of(const Json& j) {
  // A missing or non-string "type" gives an empty string, which each parser then reports as
  // unsupported.
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

TextResult<std::string> req_string(const Json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Err(cat(where, ": \"", key, "\" must be a string"));
  return it->get<std::string>();
}

// A missing or null key takes dflt; any other non-boolean value is an error.
TextResult<bool> opt_bool(const Json& j, const char* key, bool dflt, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) return Err(cat(where, ": \"", key, "\" must be true or false"));
  return it->get<bool>();
}

// Missing or null gives 0; negative or fractional numbers fail the unsigned test.
TextResult<std::size_t> opt_count(const Json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::size_t{0};
  if (!it->is_number_unsigned())
    return Err(cat(where, ": \"", key, "\" must be a non-negative integer"));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// The default is used only when the key is missing or null, and it is checked by the same
// one-character rule as a given value.
TextResult<std::string> one_char(const Json& j, const char* key, std::string_view dflt,
                                 std::string_view where) {
  auto it = j.find(key);
  std::string s;
  if (it == j.end() || it->is_null()) {
    s = dflt;
  } else if (it->is_string()) {
    s = it->get<std::string>();
  } else {
    return Err(cat(where, ": \"", key, "\" must be a string"));
  }
  std::size_t len = 0;
  // Valid only when the first decoded character's length equals the whole string, so "" and
  // two-character strings both fail.
  if (s.empty() || !is_utf8(s) || (decode_at(s, 0, len), len) != s.size()) {
    return Err(cat(where, ": \"", key, "\" must be exactly one character"));
  }
  return s;
}

TextResult<Pattern> parse_pattern(const Json& j, std::string_view where) {
  auto it = j.find("pattern");
  if (it == j.end() || !it->is_object()) return Err(cat(where, ": \"pattern\" must be an object"));
  // "String" is checked before "Regex", so an object holding both is read as a literal.
  if (auto s = it->find("String"); s != it->end() && s->is_string())
    return Pattern{s->get<std::string>(), nullptr};
  if (auto r = it->find("Regex"); r != it->end() && r->is_string()) {
    auto re = Regex::compile(r->get<std::string>());
    if (!re) return Err(cat(where, ": ", re.error()));
    return Pattern{{}, std::move(*re)};
  }
  return Err(cat(where, ": \"pattern\" must hold \"String\" or \"Regex\""));
}

TextResult<PrependScheme> parse_scheme(const Json& j, std::string_view where) {
  // An explicit prepend_scheme wins; without it the older add_prefix_space flag decides, true
  // meaning Always.
  auto it = j.find("prepend_scheme");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Err(cat(where, ": \"prepend_scheme\" must be a string"));
    const auto s = it->get<std::string>();
    if (s == "always") return PrependScheme::Always;
    if (s == "first") return PrependScheme::First;
    if (s == "never") return PrependScheme::Never;
    return Err(cat(where, ": unknown prepend_scheme \"", s, "\""));
  }
  auto legacy = opt_bool(j, "add_prefix_space", true, where);
  if (!legacy) return Err(std::move(legacy.error()));
  return *legacy ? PrependScheme::Always : PrependScheme::Never;
}

}  // namespace

// The UTF-8 character the byte-level stages write for byte b.
const std::string& byte_char(unsigned char b) {
  return byte_tables().to_char[b];
}

GrowthLimit GrowthLimit::of(std::size_t input_bytes) {
  // Comparing with most before multiplying keeps input_bytes * kFactor + kSlack at or below
  // kAbsolute, so it cannot overflow; the max keeps the limit from falling below the input size.
  const std::size_t most = (kAbsolute - kSlack) / kFactor;
  const std::size_t grown = input_bytes >= most ? kAbsolute : input_bytes * kFactor + kSlack;
  return GrowthLimit{input_bytes, std::max(grown, input_bytes)};
}

TextResult<void> GrowthLimit::check(std::string_view what, std::size_t size) const {
  // Sizes equal to max still pass.
  if (size <= max) return {};
  return exceeded(what);
}

TextResult<void> GrowthLimit::exceeded(std::string_view what) const {
  return Err(cat(what, " would grow the text past ", max, " bytes (input ", input, " bytes)"));
}

namespace {

// The walk shared by find_all and for_each of a literal.
template <class Visit>
void literal_matches(std::string_view literal, std::string_view text, Visit&& visit) {
  // Empty text yields no match at all, even for an empty literal.
  if (text.empty()) return;
  if (literal.empty()) {
    // As the empty regular expression: an empty match at every boundary.
    for (std::size_t i = 0; i < text.size(); i += utf8_len(static_cast<unsigned char>(text[i])))
      visit(Match{i, i});
    // The boundary after the last character; "ab" thus gives empty matches at 0, 1 and 2.
    visit(Match{text.size(), text.size()});
    return;
  }
  // The search resumes after each hit, so "aaa" searched for "aa" gives one hit, at 0.
  for (std::size_t pos = 0, hit; (hit = text.find(literal, pos)) != std::string_view::npos;
       pos = hit + literal.size()) {
    visit(Match{hit, hit + literal.size()});
  }
}

}  // namespace

TextResult<std::vector<Match>> Pattern::find_all(std::string_view text) const {
  // Empty text is short-circuited for a regex too, so both kinds of pattern give no matches there.
  if (regex) return text.empty() ? std::vector<Match>{} : regex->find_all(text);
  std::vector<Match> out;
  literal_matches(literal, text, [&](const Match& m) { out.push_back(m); });
  return out;
}

TextResult<void> Pattern::for_each(std::string_view text,
                                   const std::function<void(const Match&)>& visit) const {
  // Same rule as find_all, but matches are streamed to visit instead of collected.
  if (regex) return text.empty() ? TextResult<void>{} : regex->for_each(text, visit);
  literal_matches(literal, text, visit);
  return {};
}

// ---- normalizers ---------------------------------------------------------------

TextResult<void> Normalizer::apply(std::string& text, const GrowthLimit& limit,
                                   bool* lead_cut) const {
  const char* what = name_of(kind);
  // normalize builds into out under limit.max, and text is replaced only on Done, so a failure
  // leaves it unchanged.
  auto norm = [&](NormForm f) -> TextResult<void> {
    std::string out, error;
    switch (normalize(text, f, limit.max, out, error)) {
      case Normalized::Done: text = std::move(out); return {};
      case Normalized::TooLong: return limit.exceeded(what);
      case Normalized::Failed: return Err(std::move(error));
    }
    return {};
  };
  switch (kind) {
    case Kind::Nfc: return norm(NormForm::Nfc);
    case Kind::Nfd: return norm(NormForm::Nfd);
    case Kind::Nfkc: return norm(NormForm::Nfkc);
    case Kind::Nfkd: return norm(NormForm::Nfkd);
    case Kind::Lowercase: {
      std::string out;
      // lowercase returns false when the result would pass limit.max.
      if (!lowercase(text, limit.max, out)) return limit.exceeded(what);
      text = std::move(out);
      return {};
    }
    // A normalizer works on a single string, so there are no other bytes to count.
    case Kind::Replace: return replace_matches(text, pattern, content, 0, limit, what, lead_cut);
    case Kind::Prepend:
      // An empty text stays empty rather than becoming just the prefix.
      if (text.empty()) return {};
      if (auto r = limit.check(what, text.size() + content.size()); !r) return r;
      text.insert(0, content);
      return {};
    case Kind::Strip: {
      std::size_t b = 0, e = text.size();
      if (left) {
        while (b < e) {
          std::size_t len = 0;
          if (!is_whitespace(decode_at(text, b, len))) break;
          b += len;
        }
      }
      if (right) {
        while (e > b) {
          // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last
          // remaining character.
          std::size_t k = e - 1;
          while (k > b && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
          std::size_t len = 0;
          if (!is_whitespace(decode_at(text, k, len))) break;
          e = k;
        }
      }
      // Only a cut on the left moves the start of the text, so right stripping never sets
      // lead_cut.
      if (b > 0 && lead_cut != nullptr) *lead_cut = true;
      text = text.substr(b, e - b);
      return {};
    }
    case Kind::Sequence:
      // Children run in order on the same text and share one limit and lead_cut flag; the first
      // error stops the chain.
      for (const Normalizer& n : seq) {
        auto r = n.apply(text, limit, lead_cut);
        if (!r) return r;
      }
      return {};
  }
  return {};
}

// Dispatches on "type"; each kind reads only its own fields, and a Sequence parses its children
// recursively, returning the first child's error unchanged.
TextResult<Normalizer> parse_normalizer(const Json& j) {
  if (!j.is_object()) return Err(std::string("normalizer must be an object"));
  const std::string type = type_of(j);
  Normalizer n;
  const std::string where = cat("normalizer ", type);
  if (type == "NFC") {
    n.kind = Normalizer::Kind::Nfc;
  } else if (type == "NFD") {
    n.kind = Normalizer::Kind::Nfd;
  } else if (type == "NFKC") {
    n.kind = Normalizer::Kind::Nfkc;
  } else if (type == "NFKD") {
    n.kind = Normalizer::Kind::Nfkd;
  } else if (type == "Lowercase") {
    n.kind = Normalizer::Kind::Lowercase;
  } else if (type == "Replace") {
    n.kind = Normalizer::Kind::Replace;
    auto p = parse_pattern(j, where);
    if (!p) return Err(std::move(p.error()));
    n.pattern = std::move(*p);
    auto c = req_string(j, "content", where);
    if (!c) return Err(std::move(c.error()));
    n.content = std::move(*c);
  } else if (type == "Prepend") {
    n.kind = Normalizer::Kind::Prepend;
    auto c = req_string(j, "prepend", where);
    if (!c) return Err(std::move(c.error()));
    n.content = std::move(*c);
  } else if (type == "Strip") {
    n.kind = Normalizer::Kind::Strip;
    auto l = opt_bool(j, "strip_left", false, where);
    if (!l) return Err(std::move(l.error()));
    auto r = opt_bool(j, "strip_right", false, where);
    if (!r) return Err(std::move(r.error()));
    n.left = *l;
    n.right = *r;
  } else if (type == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return Err(where + ": \"normalizers\" must be an array");
    for (const Json& sub : *it) {
      auto s = parse_normalizer(sub);
      if (!s) return s;
      n.seq.push_back(std::move(*s));
    }
  } else {
    return Err(cat("unsupported normalizer \"", type, "\""));
  }
  return n;
}

// ---- pre-tokenizers ------------------------------------------------------------

TextResult<void> PreTokenizer::apply(std::vector<Piece>& pieces, const GrowthLimit& limit) const {
  // Each kind collects its result in out, which replaces pieces at the end.
  std::vector<Piece> out;
  out.reserve(pieces.size());
  switch (kind) {
    case Kind::Split:
      for (const Piece& p : pieces) {
        // Each piece is searched on its own, so matches never cross piece borders.
        auto m = pattern.find_all(p.text);
        if (!m) return Err(std::move(m.error()));
        // No reserve per piece here: an exact reserve reallocates the whole
        // output for every piece, quadratic in their number.
        std::vector<Seg> segs = segs_from_matches(p.text, *m);
        emit(p, segs, behavior, invert, out);
      }
      break;
    case Kind::Whitespace:
      for (const Piece& p : pieces) {
        // Whitespace runs are dropped and word and other runs kept apart: "hi, you" gives "hi",
        // "," and "you".
        std::vector<Seg> segs = segs_by_word_class(p.text);
        emit(p, segs, SplitBehavior::Removed, false, out);
      }
      break;
    case Kind::WhitespaceSplit:
      for (const Piece& p : pieces) {
        // Every whitespace character is a removed match, so "a  b" gives "a" and "b" with nothing
        // for the gap between the spaces.
        std::vector<Seg> segs = segs_from_chars(p.text, is_whitespace);
        emit(p, segs, SplitBehavior::Removed, false, out);
      }
      break;
    case Kind::Digits:
      for (const Piece& p : pieces) {
        std::vector<Seg> segs = segs_from_chars(p.text, is_numeric);
        emit(p, segs, individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous,
             false, out);
      }
      break;
    case Kind::Metaspace: {
      std::size_t len = 0;
      // The replacement's code point; parsing made sure it is exactly one character.
      const char32_t rep = decode_at(replacement, 0, len);
      // Each space becomes the replacement and each piece may gain one in
      // front; the exact size is worked out only when that could pass the limit.
      auto prepend_here = [&](const Piece& p) {
        return prepend == PrependScheme::Always || (prepend == PrependScheme::First && p.at_origin);
      };
      const std::size_t given = total_size(pieces);
      // Upper bound: every byte turned into a replacement plus one replacement prepended per
      // piece.
      if ((given + pieces.size()) * replacement.size() > limit.max) {
        std::size_t size = 0;
        for (const Piece& p : pieces) {
          // Each one-byte space grows to the replacement's size.
          size += p.text.size() + count_of(p.text, " ") * (replacement.size() - 1);
          // A leading space is about to become the replacement, so such a piece counts as already
          // starting with it and gains no prefix.
          const bool starts = p.text.starts_with(' ') || starts_with_char(p.text, replacement);
          if (prepend_here(p) && !starts) size += replacement.size();
        }
        if (auto r = limit.check("pre_tokenizer Metaspace", size); !r) return r;
      }
      for (Piece& p : pieces) {
        replace_all(p.text, " ", replacement);
        // The prefix is added after replacing, so a piece that started with a space is not given a
        // second replacement.
        if (prepend_here(p) && !starts_with_char(p.text, replacement))
          p.text.insert(0, replacement);
        if (split) {
          // Each replacement character is a match joined to the text after it; writing R for the
          // replacement, "RaRb" gives "Ra" and "Rb", while "aR" gives "a" and "R".
          std::vector<Seg> segs = segs_from_chars(p.text, [rep](char32_t c) { return c == rep; });
          emit(p, segs, SplitBehavior::MergedWithNext, false, out);
        } else if (!p.text.empty()) {
          out.push_back(std::move(p));
        }
      }
      break;
    }
    case Kind::ByteLevel: {
      // Each byte becomes a character, printable ASCII of one byte, every
      // other byte of two; each piece may gain a space in front.
      const std::size_t given = total_size(pieces);
      // Upper bound: every byte taking two bytes, plus a two-byte prefix per piece.
      if ((given + pieces.size()) * 2 > limit.max) {
        std::size_t size = 0;
        for (const Piece& p : pieces) {
          // The prefix is a space, itself outside '!'..'~', so it costs two bytes.
          if (add_prefix_space && !p.text.starts_with(' ')) size += 2;
          size += p.text.size();
          // Every byte costs one byte, plus one more when it falls outside '!'..'~'.
          for (unsigned char b : p.text) size += b < '!' || b > '~';
        }
        if (auto r = limit.check("pre_tokenizer ByteLevel", size); !r) return r;
      }
      std::vector<Piece> words;
      for (Piece& p : pieces) {
        // The space is added before splitting, so with the regex it can join the first word
        // through the pattern's leading " ?".
        if (add_prefix_space && !p.text.starts_with(' ')) p.text.insert(0, " ");
        if (use_regex) {
          auto m = pattern.find_all(p.text);
          if (!m) return Err(std::move(m.error()));
          std::vector<Seg> segs = segs_from_matches(p.text, *m);
          // Isolated keeps the text between matches as pieces as well.
          emit(p, segs, SplitBehavior::Isolated, false, words);
        } else if (!p.text.empty()) {
          words.push_back(std::move(p));
        }
      }
      for (Piece& w : words) {
        std::string mapped;
        // Each byte maps to at most two bytes, so this reserve is never outgrown.
        mapped.reserve(w.text.size() * 2);
        for (unsigned char b : w.text) mapped += byte_char(b);
        w.text = std::move(mapped);
      }
      out = std::move(words);
      break;
    }
    case Kind::Sequence:
      // The pieces move into out and each child rewrites that list in turn.
      out = std::move(pieces);
      for (const PreTokenizer& sub : seq) {
        auto r = sub.apply(out, limit);
        if (!r) return r;
      }
      break;
  }
  pieces = std::move(out);
  return {};
}

TextResult<PreTokenizer> parse_pre_tokenizer(const Json& j) {
  if (!j.is_object()) return Err(std::string("pre_tokenizer must be an object"));
  const std::string type = type_of(j);
  const std::string where = cat("pre_tokenizer ", type);
  PreTokenizer p;
  if (type == "Split") {
    p.kind = PreTokenizer::Kind::Split;
    auto pat = parse_pattern(j, where);
    if (!pat) return Err(std::move(pat.error()));
    p.pattern = std::move(*pat);
    auto beh = req_string(j, "behavior", where);
    if (!beh) return Err(std::move(beh.error()));
    if (*beh == "Removed") {
      p.behavior = SplitBehavior::Removed;
    } else if (*beh == "Isolated") {
      p.behavior = SplitBehavior::Isolated;
    } else if (*beh == "MergedWithPrevious") {
      p.behavior = SplitBehavior::MergedWithPrevious;
    } else if (*beh == "MergedWithNext") {
      p.behavior = SplitBehavior::MergedWithNext;
    } else if (*beh == "Contiguous") {
      p.behavior = SplitBehavior::Contiguous;
    } else {
      return Err(cat(where, ": unknown behavior \"", *beh, "\""));
    }
    auto inv = opt_bool(j, "invert", false, where);
    if (!inv) return Err(std::move(inv.error()));
    p.invert = *inv;
  } else if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    auto aps = opt_bool(j, "add_prefix_space", true, where);
    if (!aps) return Err(std::move(aps.error()));
    auto ur = opt_bool(j, "use_regex", true, where);
    if (!ur) return Err(std::move(ur.error()));
    p.add_prefix_space = *aps;
    p.use_regex = *ur;
    // The fixed pattern is compiled only when use_regex is set; otherwise the pattern stays
    // default and apply never consults it.
    if (p.use_regex) {
      auto re = Regex::compile(kByteLevelPattern);
      if (!re) return Err(cat(where, ": ", re.error()));
      p.pattern.regex = std::move(*re);
    }
  } else if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::Metaspace;
    // The default replacement applies when the key is missing or null.
    auto rep = one_char(j, "replacement", "\xE2\x96\x81", where);
    if (!rep) return Err(std::move(rep.error()));
    p.replacement = std::move(*rep);
    auto scheme = parse_scheme(j, where);
    if (!scheme) return Err(std::move(scheme.error()));
    p.prepend = *scheme;
    // Splitting is on unless the file turns it off.
    auto sp = opt_bool(j, "split", true, where);
    if (!sp) return Err(std::move(sp.error()));
    p.split = *sp;
  } else if (type == "Digits") {
    p.kind = PreTokenizer::Kind::Digits;
    auto ind = opt_bool(j, "individual_digits", false, where);
    if (!ind) return Err(std::move(ind.error()));
    p.individual_digits = *ind;
  } else if (type == "Whitespace") {
    p.kind = PreTokenizer::Kind::Whitespace;
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
  } else if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array())
      return Err(where + ": \"pretokenizers\" must be an array");
    for (const Json& sub : *it) {
      auto s = parse_pre_tokenizer(sub);
      if (!s) return s;
      p.seq.push_back(std::move(*s));
    }
  } else {
    return Err(cat("unsupported pre_tokenizer \"", type, "\""));
  }
  return p;
}

// ---- decoders ------------------------------------------------------------------

TextResult<void> Decoder::apply(std::vector<std::string>& tokens, const GrowthLimit& limit) const {
  switch (kind) {
    case Kind::ByteLevel: {
      // Every token's characters are mapped back to bytes and the bytes of all tokens joined into
      // one buffer.
      const ByteTables& t = byte_tables();
      std::string bytes;
      for (const std::string& tok : tokens) {
        // Where this token's bytes begin, so a token that fails can be rolled back.
        const std::size_t mark = bytes.size();
        bool all = true;
        for (std::size_t i = 0; i < tok.size();) {
          std::size_t len = 0;
          const char32_t c = decode_at(tok, i, len);
          i += len;
          // A code point past the table or without a byte means the token is not in the byte
          // alphabet.
          if (c >= t.to_byte.size() || t.to_byte[c] < 0) {
            all = false;
            break;
          }
          bytes += static_cast<char>(t.to_byte[c]);
        }
        // A token outside the byte alphabet stands for its own text.
        if (!all) {
          // Drops the bytes already added for this token before appending it as raw text.
          bytes.resize(mark);
          bytes += tok;
        }
      }
      // Each invalid sequence becomes a three-byte U+FFFD.
      if (bytes.size() * 3 > limit.max) {
        // The exact lossy size is computed only when the bound could pass the limit.
        if (auto r = limit.check("decoder ByteLevel", utf8_lossy_size(bytes)); !r) return r;
      }
      // All tokens collapse into one string; with no tokens the result is a single empty token.
      tokens.assign(1, utf8_lossy(bytes));
      return {};
    }
    case Kind::Replace: {
      // A running total, so each token's check counts the current sizes of all the others.
      // Example: tokens of 4 and 6 bytes give the first one others = 6.
      std::size_t size = total_size(tokens);
      for (std::string& tok : tokens) {
        const std::size_t others = size - tok.size();
        auto r = replace_matches(tok, pattern, content, others, limit, "decoder Replace", nullptr);
        if (!r) return r;
        size = others + tok.size();
      }
      return {};
    }
    case Kind::ByteFallback: {
      std::vector<std::string> out;
      out.reserve(tokens.size());
      std::string pending;
      // Collected bytes that form valid UTF-8 become one token; otherwise each byte becomes its
      // own U+FFFD token.
      auto flush = [&] {
        if (pending.empty()) return;
        if (is_utf8(pending)) {
          out.push_back(std::move(pending));
        } else {
          for (std::size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
        }
        pending.clear();
      };
      // Value of a hex digit in either case, -1 for anything else.
      auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
      };
      for (std::string& tok : tokens) {
        // A byte token is exactly "<0x", two hex digits and ">": "<0x4a>" gives 4 * 16 + 10 = 74.
        if (tok.size() == 6 && tok.starts_with("<0x") && tok[5] == '>' && hex(tok[3]) >= 0 &&
            hex(tok[4]) >= 0) {
          pending += static_cast<char>(hex(tok[3]) * 16 + hex(tok[4]));
          continue;
        }
        // Flushing before an ordinary token keeps the decoded bytes in their place in the
        // sequence.
        flush();
        out.push_back(std::move(tok));
      }
      flush();
      tokens = std::move(out);
      return {};
    }
    case Kind::Fuse: {
      // All tokens are joined into one.
      std::string all;
      for (const std::string& tok : tokens) all += tok;
      tokens.assign(1, std::move(all));
      return {};
    }
    case Kind::Strip: {
      for (std::string& tok : tokens) {
        // Character boundaries come from each lead byte's length, so content is compared one whole
        // character at a time.
        std::vector<std::pair<std::size_t, std::size_t>> chars;  // (offset, length)
        for (std::size_t i = 0; i < tok.size();) {
          const std::size_t len = utf8_len(static_cast<unsigned char>(tok[i]));
          chars.emplace_back(i, len);
          i += len;
        }
        auto is_content = [&](std::size_t k) {
          return std::string_view(tok).substr(chars[k].first, chars[k].second) == content;
        };
        std::size_t first = 0;
        while (first < std::min(start, chars.size()) && is_content(first)) ++first;
        std::size_t last = chars.size();
        for (std::size_t k = 0; k < stop && last > first && is_content(last - 1); ++k) --last;
        // When every character is stripped, b and e both become the size and the token ends up
        // empty.
        const std::size_t b = first < chars.size() ? chars[first].first : tok.size();
        const std::size_t e = last < chars.size() ? chars[last].first : tok.size();
        tok = tok.substr(b, e - b);
      }
      return {};
    }
    case Kind::Metaspace:
      // Tokens are rewritten in place, so their count never changes.
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        std::string& tok = tokens[k];
        // The first token loses every replacement character, the others get spaces.
        replace_all(tok, replacement, k == 0 && strip_first ? "" : " ");
      }
      return {};
    case Kind::Sequence:
      for (const Decoder& d : seq) {
        auto r = d.apply(tokens, limit);
        if (!r) return r;
      }
      return {};
  }
  return {};
}

// Dispatches on "type" like the other parsers; ByteLevel, ByteFallback and Fuse read no fields.
TextResult<Decoder> parse_decoder(const Json& j) {
  if (!j.is_object()) return Err(std::string("decoder must be an object"));
  const std::string type = type_of(j);
  const std::string where = cat("decoder ", type);
  Decoder d;
  if (type == "ByteLevel") {
    d.kind = Decoder::Kind::ByteLevel;
  } else if (type == "Replace") {
    d.kind = Decoder::Kind::Replace;
    auto p = parse_pattern(j, where);
    if (!p) return Err(std::move(p.error()));
    d.pattern = std::move(*p);
    auto c = req_string(j, "content", where);
    if (!c) return Err(std::move(c.error()));
    d.content = std::move(*c);
  } else if (type == "ByteFallback") {
    d.kind = Decoder::Kind::ByteFallback;
  } else if (type == "Fuse") {
    d.kind = Decoder::Kind::Fuse;
  } else if (type == "Strip") {
    d.kind = Decoder::Kind::Strip;
    auto c = one_char(j, "content", " ", where);
    if (!c) return Err(std::move(c.error()));
    d.content = std::move(*c);
    auto s = opt_count(j, "start", where);
    if (!s) return Err(std::move(s.error()));
    auto e = opt_count(j, "stop", where);
    if (!e) return Err(std::move(e.error()));
    d.start = *s;
    d.stop = *e;
  } else if (type == "Metaspace") {
    d.kind = Decoder::Kind::Metaspace;
    auto rep = one_char(j, "replacement", "\xE2\x96\x81", where);
    if (!rep) return Err(std::move(rep.error()));
    d.replacement = std::move(*rep);
    auto scheme = parse_scheme(j, where);
    if (!scheme) return Err(std::move(scheme.error()));
    // Only the "never" scheme, or the older add_prefix_space set to false, keeps replacements on
    // the first token as spaces.
    d.strip_first = *scheme != PrependScheme::Never;
  } else if (type == "Sequence") {
    d.kind = Decoder::Kind::Sequence;
    auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) return Err(where + ": \"decoders\" must be an array");
    for (const Json& sub : *it) {
      auto s = parse_decoder(sub);
      if (!s) return s;
      d.seq.push_back(std::move(*s));
    }
  } else {
    return Err(cat("unsupported decoder \"", type, "\""));
  }
  return d;
}

// Accepts four types by name without reading their fields; a Sequence is checked child by child
// and stops at the first unsupported one.
TextResult<void> check_post_processor(const Json& j) {
  if (!j.is_object()) return Err(std::string("post_processor must be an object"));
  const std::string type = type_of(j);
  if (type == "TemplateProcessing" || type == "ByteLevel" || type == "BertProcessing" ||
      type == "RobertaProcessing") {
    return {};
  }
  if (type == "Sequence") {
    auto it = j.find("processors");
    if (it == j.end() || !it->is_array())
      return Err(std::string("post_processor Sequence: \"processors\" must be an array"));
    for (const Json& sub : *it) {
      auto r = check_post_processor(sub);
      if (!r) return r;
    }
    return {};
  }
  return Err(cat("unsupported post_processor \"", type, "\""));
}

}  // namespace vemo::tokenizer
