// Patterns of tokenizer.json (split, replace and the byte-level built-in
// pattern) through Oniguruma: UTF-8, Oniguruma syntax, no options. General
// categories (\p{L}, \P{N}, ...) and \w, \d, \s with their negations
// follow the Unicode tables of unicode.h rather than the older ones built
// into Oniguruma, with Oniguruma's definitions and case-folding rules; a
// compiled pattern depends on nothing but its text. Scripts, other
// properties, POSIX brackets and case folding keep Oniguruma's tables.
// Patterns with callouts are refused.
// Compiling is serialised process-wide; searching a compiled pattern is safe
// from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/engine.h"

namespace vemo::tokenizer {

struct Match {
  std::size_t begin;
  std::size_t end;
};

class Regex {
 public:
  static TextResult<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-overlapping matches from left to right. An empty match right where
  // the previous match ended is skipped, so the walk always advances.
  TextResult<std::vector<Match>> find_all(std::string_view text) const;
  // The same matches handed over one at a time, kept nowhere.
  TextResult<void> for_each(std::string_view text,
                            const std::function<void(const Match&)>& visit) const;

 private:
  explicit Regex(void* reg) : reg_(reg) {}
  void* reg_;  // regex_t*
};

}  // namespace vemo::tokenizer
