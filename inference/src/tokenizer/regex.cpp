#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "error/error.h"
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

// The regex library's name for the property holding `set` as our tables
// have it, defined on first use; null once the library takes no more (it
// holds twenty). Called with the compile lock held: the library's property
// table is process-wide.
const std::string* category_property(unicode::CategorySet set) {
  struct Property {
    std::string name;
    std::vector<OnigCodePoint> ranges;  // count, then first and last of each range
    bool defined = false;
  };
  // Never freed: the library keeps pointers to the names and ranges.
  static auto* properties = new std::map<unicode::CategorySet, Property>();
  auto [it, fresh] = properties->try_emplace(set);
  Property& p = it->second;
  if (fresh) {
    static constexpr char kHex[] = "0123456789abcdef";
    p.name = "vemogc";
    for (int shift = 28; shift >= 0; shift -= 4) p.name += kHex[(set >> shift) & 15];
    const auto ranges = unicode::code_ranges(set);
    p.ranges.push_back(static_cast<OnigCodePoint>(ranges.size()));
    for (const auto& [first, last] : ranges) {
      p.ranges.push_back(first);
      p.ranges.push_back(last);
    }
    p.defined = onig_unicode_define_user_property(p.name.c_str(), p.ranges.data()) == ONIG_NORMAL;
  }
  return p.defined ? &p.name : nullptr;
}

// `set` spelt out as a bracket class, which means the same set inside a
// bracket class (as a nested one) and outside. Unlike a property, a class on
// its own is case-folded under (?i); only patterns past the library's twenty
// properties come here.
std::string class_text(unicode::CategorySet set, bool negated) {
  char buf[24];
  std::string out = negated ? "[^" : "[";
  for (const auto& [first, last] : unicode::code_ranges(set)) {
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(first));
    out += buf;
    if (last == first) continue;
    std::snprintf(buf, sizeof buf, "-\\x{%X}", static_cast<unsigned>(last));
    out += buf;
  }
  out += ']';
  return out;
}

// Points every general-category property of the pattern (\p{..}, \P{..},
// \p{^..}, in bracket classes or not) at our tables; the library still
// parses and runs the pattern, so its matching rules hold as they are.
// Everything else is copied unchanged.
std::string with_our_categories(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out += pattern[i++];
      continue;
    }
    const char kind = pattern[i + 1];
    if ((kind == 'p' || kind == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const std::size_t close = pattern.find('}', i + 3);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 3, close - (i + 3));
        const bool caret = name.starts_with('^');
        if (caret) name.remove_prefix(1);
        if (const auto set = unicode::category_set(name)) {
          if (const std::string* prop = category_property(*set)) {
            out += cat("\\", kind, caret ? "{^" : "{", *prop, "}");
          } else {
            out += class_text(*set, (kind == 'P') != caret);
          }
          i = close + 1;
          continue;
        }
      }
    }
    // An escape together with the byte it escapes, so that "\\p{L}" stays a
    // backslash followed by text.
    out.append(pattern.substr(i, 2));
    i += 2;
  }
  return out;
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
  const std::string rewritten = with_our_categories(pattern);
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(rewritten.data());
  const int r = onig_new(&reg, p, p + rewritten.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_ONIGURUMA, &info);
  if (r != ONIG_NORMAL) {
    return std::unexpected("invalid regex pattern " + std::string(pattern) + ": " +
                           onig_text(r, &info));
  }
  return std::shared_ptr<const Regex>(new Regex(reg));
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
