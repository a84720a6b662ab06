// Request texts are read with the JSON library's event parser feeding its own
// tree builder, so that failures carry our message form: "{description} at
// line {L} column {C}", positions counted as the bundle's config reader counts
// them (lines from 1; column = bytes read on that line, 0 right after a line
// feed), and the library's exception prefix and its echo of the raw input
// dropped. Text after the value is refused as "trailing characters".
#include <algorithm>
#include <iterator>

#include "lib.h"

namespace vemo::ffi {
namespace {

using nlohmann::json;

// Shared by the counting iterators (the lexer owns copies) and the handler.
struct Tracker {
  const char* end = nullptr;
  const char* pos = nullptr;  // one past the last byte handed to the lexer
  bool at_end = false;        // the last read found no byte left
};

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
  // The lexer compares with the end before every read.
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

class Handler {
 public:
  Handler(std::string_view text, Tracker* tracker, json& root)
      : text_(text), tracker_(tracker), dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return scalar(false, dom_.null()); }
  bool boolean(bool v) { return scalar(false, dom_.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(true, dom_.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(true, dom_.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return scalar(true, dom_.number_float(v, s));
  }
  bool string(json::string_t& v) { return scalar(false, dom_.string(v)); }
  bool binary(json::binary_t&) { return fail_at(offset(), "binary values are not JSON"); }
  bool start_object(std::size_t n) {
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return closed(dom_.end_object()); }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() { return closed(dom_.end_array()); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <text>":
    // keep <text>, without the echo of the raw input.
    std::string_view what = ex.what();
    if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != what.npos) {
      what.remove_prefix(at + 2);
    }
    if (what.starts_with("parse error")) {
      if (auto at = what.find(": "); at != what.npos) what.remove_prefix(at + 2);
    }
    std::string msg(what);
    const std::string echo = cat("; last read: '", last_token, "'");
    if (auto at = msg.find(echo); at != std::string::npos) msg.erase(at, echo.size());
    // The lexer counts the end of input as one more byte read.
    return fail_at(std::min(position, text_.size()), std::move(msg));
  }

  bool fail_at(std::size_t off, std::string_view msg) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < off && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = cat(msg, " at line ", line, " column ", off - line_start);
    return false;
  }

  std::size_t top_end() const { return top_end_; }
  std::string& error() { return error_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(tracker_->pos - text_.data()); }

  bool scalar(bool number, bool ok) {
    // A number ends only where the byte after it was read.
    if (depth_ == 0) top_end_ = number && !tracker_->at_end ? offset() - 1 : offset();
    return ok;
  }
  bool closed(bool ok) {
    if (--depth_ == 0) top_end_ = offset();
    return ok;
  }

  std::string_view text_;
  Tracker* tracker_;
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  std::size_t top_end_ = 0;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  Tracker tracker{text.data() + text.size(), text.data(), false};
  json root;
  Handler handler(text, &tracker, root);
  const bool ok = json::sax_parse(CountingIter(&tracker, text.data()),
                                  CountingIter(&tracker, text.data() + text.size()), &handler,
                                  json::input_format_t::json, /*strict=*/false);
  if (!ok) {
    if (handler.error().empty()) handler.fail_at(text.size(), "unexpected end of input");
    return std::unexpected(std::move(handler.error()));
  }
  for (std::size_t i = handler.top_end(); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      handler.fail_at(i + 1, "trailing characters");
      return std::unexpected(std::move(handler.error()));
    }
  }
  return root;
}

}  // namespace vemo::ffi
