// Pieces shared by the readers that run nlohmann-json in event mode (the
// bundle's config reader, the C interface's request reader) so that their
// failures read alike: "{description} at line {L} column {C}", positions
// counted from the bytes handed to the lexer (line from 1; column = bytes
// read on that line, 0 right after a line feed).
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::json_events {

// Shared by the counting iterators (the lexer owns copies) and the handler.
struct Tracker {
  const char* end = nullptr;
  const char* pos = nullptr;  // one past the last byte handed to the lexer
  bool at_end = false;        // the last read found no byte left
};

// An input iterator over the text that records in its Tracker how far the
// lexer has read.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  CountingIter(Tracker* t, const char* p) : t_(t), p_(p) {}

  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    t_->pos = p_;
    t_->at_end = false;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  // The lexer compares with the end before every read; equality there means
  // it is about to see the end of input.
  bool operator==(const CountingIter& o) const {
    const bool eq = p_ == o.p_;
    if (eq && p_ == t_->end) t_->at_end = true;
    return eq;
  }
  bool operator!=(const CountingIter& o) const { return !(*this == o); }

 private:
  Tracker* t_ = nullptr;
  const char* p_ = nullptr;
};

// `msg` placed at byte offset `off` of `text`: "{msg} at line {L} column {C}".
std::string at_position(std::string_view text, std::size_t off, std::string_view msg);

// The description in a parse error of the JSON library ("[json.exception.
// parse_error.101] parse error at line 1, column 5: <text>"): <text>, without
// the library's echo of the raw input (which may hold any bytes).
std::string parse_error_text(std::string_view what, const std::string& last_token);

// The first byte after the top-level value (which ends at `top_end`) that is
// not JSON whitespace, if any.
std::optional<std::size_t> trailing_at(std::string_view text, std::size_t top_end);

}  // namespace vemo::json_events
