#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "tokenizer/text.h"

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
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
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

TextResult<std::vector<Match>> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  auto* reg = static_cast<OnigRegex>(reg_);
  OnigRegion* region = onig_region_new();
  OnigMatchParam* mp = onig_new_match_param();
  if (region == nullptr || mp == nullptr) {
    if (region != nullptr) onig_region_free(region, 1);
    if (mp != nullptr) onig_free_match_param(mp);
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
    out.push_back({b, en});
    from = en;
    have_last = true;
    last_end = en;
  }
  onig_region_free(region, 1);
  onig_free_match_param(mp);
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

}  // namespace vemo::tokenizer
