#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <type_traits>

#include "tokenizer/text.h"
#include "tokenizer/unicode.h"

namespace vemo::tokenizer {

namespace {

// One lock for every pattern compilation in the process; a function-local
// static so that nothing runs when the library is loaded.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

std::string onig_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN + 1] = {};
  if (info != nullptr) {
    onig_error_code_to_str(buf, code, info);
  } else {
    onig_error_code_to_str(buf, code);
  }
  return std::string(reinterpret_cast<const char*>(buf));
}

// The options of a group that change how its class escapes read: (?x) makes
// whitespace and #-comments outside bracket classes insignificant; (?W),
// (?D) and (?S) hold \w, \d and \s to ASCII, and (?P) all three.
struct GroupOptions {
  bool extended = false;
  bool word_ascii = false;
  bool digit_ascii = false;
  bool space_ascii = false;
  bool posix_ascii = false;
};

// \w outside a bracket class: the library tests it character by character,
// below U+0100 by a Latin-1 table of its own that also counts the
// superscripts and fractions (U+00B2 U+00B3 U+00B9 U+00BC-U+00BE). That part
// is asked of the library; the rest is Word as above.
const unicode::CodeRanges& word_ranges_outside() {
  static const unicode::CodeRanges r = [] {
    unicode::CodeRanges latin1, above;
    for (OnigCodePoint c = 0; c < 0x100; ++c) {
      if (!ONIGENC_IS_CODE_WORD(ONIG_ENCODING_UTF8, c)) continue;
      if (!latin1.empty() && latin1.back().last + 1 == c) {
        latin1.back().last = c;
      } else {
        latin1.push_back({c, c});
      }
    }
    for (const unicode::CodeRange& w : unicode::word_characters()) {
      if (w.last >= 0x100) above.push_back({std::max<char32_t>(w.first, 0x100), w.last});
    }
    return unicode::union_of(latin1, above);
  }();
  return r;
}

// \d: Nd, as the library defines Digit for Unicode text.
const unicode::CodeRanges& digit_ranges() {
  static const unicode::CodeRanges r =
      unicode::code_ranges(unicode::bit(unicode::GeneralCategory::Nd));
  return r;
}

// Where the escape whose letter is at p[j] ends. Only \cX, \C-X and \M-X
// take more than their letter that could be mistaken for syntax ("\c[" holds
// no bracket); their X may be an escape itself.
std::size_t escape_end(std::string_view p, std::size_t j) {
  for (;;) {
    std::size_t k = j + 1;
    if (p[j] == 'C' || p[j] == 'M') {
      if (k >= p.size() || p[k] != '-') return k;
      ++k;
    } else if (p[j] != 'c') {
      return k;
    }
    if (k >= p.size()) return k;
    if (p[k] != '\\' || k + 1 >= p.size()) return k + 1;
    j = k + 1;
  }
}

// The POSIX bracket names of the library, matched as prefixes as it does.
constexpr std::string_view kPosixNames[] = {"alnum", "alpha",  "blank", "cntrl", "digit",
                                            "graph", "lower",  "print", "punct", "space",
                                            "upper", "xdigit", "ascii", "word"};

// Rewrites every class escape of a pattern the library accepts (\w \W \d \D
// \s \S, and \p{..} \P{..} \p{^..} of a general category) into the code
// points our tables give it, so that no class depends on the library's older
// tables. The library does not case-fold an escape outside a bracket class
// under (?i) but folds a bracket class as a whole, escapes inside included:
// outside, the ranges become "(?-i:[...])", inside a bracket class a nested
// "[...]", which the enclosing class folds as it would the escape. Telling
// the two apart follows the library's own reading of the pattern: escapes,
// nested and POSIX brackets, a "]" first in a class, (?#...) comments, and
// the options that change how escapes read. Everything else is copied as it
// is.
class ClassSpeller {
 public:
  explicit ClassSpeller(std::string_view pattern) : p_(pattern) { out_.reserve(p_.size()); }

  // Fails on callouts, whose contents the library reads by rules of their own.
  TextResult<std::string> run() {
    while (i_ < p_.size()) {
      if (depth_ > 0) {
        in_class();
      } else if (auto r = outside(); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return std::move(out_);
  }

  // Whether any escape was rewritten.
  bool changed() const { return changed_; }

 private:
  bool at(std::size_t k, char c) const { return k < p_.size() && p_[k] == c; }

  void copy_to(std::size_t end) {
    end = std::min(end, p_.size());
    out_.append(p_.substr(i_, end - i_));
    i_ = end;
  }

  TextResult<void> outside() {
    const char c = p_[i_];
    switch (c) {
      case '\\': escape(false); return {};
      case '[':
        copy_to(i_ + 1);
        open_class();
        return {};
      case ')':
        if (groups_.size() > 1) groups_.pop_back();
        copy_to(i_ + 1);
        return {};
      case '(': return open_group();
      case '#':
        if (groups_.back().extended) {
          const std::size_t nl = p_.find('\n', i_);
          copy_to(nl == std::string_view::npos ? p_.size() : nl + 1);
          return {};
        }
        break;
      default: break;
    }
    copy_to(i_ + 1);
    return {};
  }

  TextResult<void> open_group() {
    if (at(i_ + 1, '*') || (at(i_ + 1, '?') && at(i_ + 2, '{')))
      return std::unexpected(std::string("callouts are not supported"));
    if (at(i_ + 1, '?') && at(i_ + 2, '#')) {
      std::size_t k = i_ + 3;
      while (k < p_.size() && p_[k] != ')') k += p_[k] == '\\' ? 2 : 1;
      copy_to(k + 1);
      return {};
    }
    GroupOptions g = groups_.back();
    if (at(i_ + 1, '?') && i_ + 2 < p_.size() &&
        std::string_view("imxsaWDSPyCIL-").find(p_[i_ + 2]) != std::string_view::npos) {
      // Options up to ':' (a group of its own) or ')' (the rest of the
      // enclosing group).
      std::size_t k = i_ + 2;
      bool off = false;
      for (; k < p_.size() && p_[k] != ':' && p_[k] != ')'; ++k) {
        switch (p_[k]) {
          case '-': off = true; break;
          case 'x': g.extended = !off; break;
          case 'W': g.word_ascii = !off; break;
          case 'D': g.digit_ascii = !off; break;
          case 'S': g.space_ascii = !off; break;
          case 'P': g.posix_ascii = !off; break;
          case 'y':  // y{g} or y{w}
            if (const std::size_t close = p_.find('}', k); close != std::string_view::npos)
              k = close;
            break;
          default: break;
        }
      }
      if (at(k, ')')) {
        groups_.back() = g;
      } else {
        groups_.push_back(g);
      }
      copy_to(k + 1);
      return {};
    }
    groups_.push_back(g);
    copy_to(i_ + 1);
    return {};
  }

  // After a '[' that opens a class: a leading '^', then a leading ']', are
  // not syntax.
  void open_class() {
    ++depth_;
    if (at(i_, '^')) copy_to(i_ + 1);
    if (at(i_, ']')) copy_to(i_ + 1);
  }

  void in_class() {
    const char c = p_[i_];
    if (c == '\\') {
      escape(true);
    } else if (c == ']') {
      --depth_;
      copy_to(i_ + 1);
    } else if (c == '[') {
      if (at(i_ + 1, ':') && posix_close_follows(i_ + 2)) {
        // A POSIX bracket, or else a '[' that stands for itself.
        copy_to(posix_bracket_end(i_ + 2).value_or(i_ + 1));
      } else {
        copy_to(i_ + 1);
        open_class();
      }
    } else {
      copy_to(i_ + 1);
    }
  }

  // Whether ":]" comes before any unescaped ']' from p[k] on.
  bool posix_close_follows(std::size_t k) const {
    for (bool escaped = false; k < p_.size(); ++k) {
      if (escaped) {
        escaped = false;
      } else if (p_[k] == ':' && at(k + 1, ']')) {
        return true;
      } else if (p_[k] == ']') {
        return false;
      } else if (p_[k] == '\\') {
        escaped = true;
      }
    }
    return false;
  }

  // The end of the POSIX bracket whose name starts at p[k], just past "[:".
  std::optional<std::size_t> posix_bracket_end(std::size_t k) const {
    if (at(k, '^')) ++k;
    std::size_t chars = 0;
    for (std::size_t m = k; m < p_.size(); ++m) {
      chars += (static_cast<unsigned char>(p_[m]) & 0xC0) != 0x80;
    }
    if (chars < 7) return std::nullopt;  // the shortest, "word:]" and one more
    const std::string_view rest = p_.substr(k);
    for (std::string_view name : kPosixNames) {
      if (rest.starts_with(name) && rest.substr(name.size()).starts_with(":]"))
        return k + name.size() + 2;
    }
    return std::nullopt;
  }

  void escape(bool in_class) {
    const std::size_t j = i_ + 1;
    if (j >= p_.size()) {
      copy_to(j);
      return;
    }
    const GroupOptions& g = groups_.back();
    const char e = p_[j];
    const bool negated = e >= 'A' && e <= 'Z';
    // \w, \d and \s as the library defines Word, Digit and Space for Unicode
    // text (word_characters; Nd; White_Space), from the Unicode 16.0 tables.
    std::optional<std::span<const unicode::CodeRange>> set;
    std::size_t end = j + 1;
    switch (e) {
      case 'w':
      case 'W':
        if (!g.word_ascii && !g.posix_ascii)
          set = in_class ? unicode::word_characters() : word_ranges_outside();
        break;
      case 'd':
      case 'D':
        if (!g.digit_ascii && !g.posix_ascii) set = digit_ranges();
        break;
      case 's':
      case 'S':
        if (!g.space_ascii && !g.posix_ascii) {
          set = unicode::binary_property(unicode::BinaryProperty::WhiteSpace);
        }
        break;
      case 'p':
      case 'P': {
        if (!at(j + 1, '{')) break;
        const std::size_t close = p_.find('}', j + 2);
        if (close == std::string_view::npos) break;
        end = close + 1;
        std::string_view name = p_.substr(j + 2, close - (j + 2));
        bool not_in = negated;
        if (name.starts_with('^')) {
          name.remove_prefix(1);
          not_in = !not_in;
        }
        if (const auto cats = unicode::category_set(name)) {
          const unicode::CodeRanges ranges = unicode::code_ranges(*cats);
          spell(not_in ? unicode::complement(ranges) : ranges, in_class, end);
        } else {
          copy_to(end);
        }
        return;
      }
      default: end = escape_end(p_, j); break;
    }
    if (!set) {
      copy_to(end);
      return;
    }
    if (negated) {
      spell(unicode::complement(*set), in_class, end);
    } else {
      spell(*set, in_class, end);
    }
  }

  // Writes `ranges` in place of the escape that ends at `end`.
  void spell(std::span<const unicode::CodeRange> ranges, bool in_class, std::size_t end) {
    char buf[32];
    out_ += in_class ? "[" : "(?-i:[";
    for (const auto& [first, last] : ranges) {
      const int n = first == last ? std::snprintf(buf, sizeof buf, "\\x{%X}", unsigned(first))
                                  : std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}",
                                                  unsigned(first), unsigned(last));
      out_.append(buf, static_cast<std::size_t>(n));
    }
    out_ += in_class ? "]" : "])";
    i_ = end;
    changed_ = true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<GroupOptions> groups_{GroupOptions{}};  // the innermost last
  int depth_ = 0;                                     // bracket classes open at i_
  bool changed_ = false;
};

using OwnedRegex = std::unique_ptr<std::remove_pointer_t<OnigRegex>, decltype(&onig_free)>;

// Compiles `pattern` as it is; the library's message on failure.
TextResult<OwnedRegex> compile_as_is(std::string_view pattern) {
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_ONIGURUMA, &info);
  if (r != ONIG_NORMAL) return std::unexpected(onig_text(r, &info));
  return OwnedRegex(reg, onig_free);
}

}  // namespace

TextResult<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  if (!is_utf8(pattern)) return std::unexpected(std::string("pattern is not valid UTF-8"));
  std::lock_guard<std::mutex> lock(compile_mutex());
  static bool initialised = false;
  if (!initialised) {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    const int r = onig_initialize(encodings, 1);
    if (r != ONIG_NORMAL)
      return std::unexpected("regex engine initialisation failed: " + onig_text(r, nullptr));
    initialised = true;
  }
  auto failed = [&](const std::string& why) {
    return std::unexpected("invalid regex pattern " + std::string(pattern) + ": " + why);
  };
  // The pattern as written goes to the library first: it is read by the
  // library's rules (which also refuse a class escape at either end of a
  // range) and its errors name what was written. Only a pattern it accepts
  // is rewritten, so the rewriting meets no malformed syntax.
  auto reg = compile_as_is(pattern);
  if (!reg) return failed(reg.error());
  ClassSpeller speller(pattern);
  auto spelt = speller.run();
  if (!spelt) return failed(spelt.error());
  if (speller.changed()) {
    reg->reset();
    reg = compile_as_is(*spelt);
    if (!reg) return failed(reg.error());
  }
  auto out = std::shared_ptr<const Regex>(new Regex(reg->get()));
  reg->release();
  return out;
}

Regex::~Regex() {
  onig_free(static_cast<OnigRegex>(reg_));
}

namespace {

// The walk shared by find_all and for_each.
template <class Visit>
TextResult<void> search_all(OnigRegex reg, std::string_view text, Visit&& visit) {
  // Freed on every way out, a visitor that throws included.
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region_owner(
      onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> mp_owner(onig_new_match_param(),
                                                                      onig_free_match_param);
  OnigRegion* region = region_owner.get();
  OnigMatchParam* mp = mp_owner.get();
  if (region == nullptr || mp == nullptr) {
    return std::unexpected(std::string("regex search: out of memory"));
  }
  onig_initialize_match_param(mp);
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* e = s + text.size();
  std::size_t from = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  std::string error;
  while (from <= text.size()) {
    onig_region_clear(region);
    const int r = onig_search_with_param(reg, s, e, s + from, e, region, ONIG_OPTION_NONE, mp);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      error = "regex search failed: " + onig_text(r, nullptr);
      break;
    }
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto en = static_cast<std::size_t>(region->end[0]);
    if (b == en && have_last && last_end == en) {
      from += en < text.size() ? utf8_len(static_cast<unsigned char>(text[en])) : 1;
      continue;
    }
    visit(Match{b, en});
    from = en;
    have_last = true;
    last_end = en;
  }
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

}  // namespace

TextResult<std::vector<Match>> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  auto r =
      search_all(static_cast<OnigRegex>(reg_), text, [&](const Match& m) { out.push_back(m); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

TextResult<void> Regex::for_each(std::string_view text,
                                 const std::function<void(const Match&)>& visit) const {
  return search_all(static_cast<OnigRegex>(reg_), text, visit);
}

}  // namespace vemo::tokenizer
