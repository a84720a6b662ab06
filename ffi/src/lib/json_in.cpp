// Request texts are read with the JSON library's event parser feeding its own
// tree builder, so that failures carry our message form: "{description} at
// line {L} column {C}", positions counted as the bundle's config reader counts
// them (lines from 1; column = bytes read on that line, 0 right after a line
// feed), and the library's exception prefix and its echo of the raw input
// dropped. Text after the value is refused as "trailing characters".
#include <algorithm>

#include "bundle/json_events.h"
#include "lib.h"

namespace vemo::ffi {
namespace {

using nlohmann::json;

using json_events::CountingIter;
using json_events::Tracker;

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
    std::string msg = json_events::parse_error_text(ex.what(), last_token);
    // The lexer counts the end of input as one more byte read.
    return fail_at(std::min(position, text_.size()), std::move(msg));
  }

  bool fail_at(std::size_t off, std::string_view msg) {
    error_ = json_events::at_position(text_, off, msg);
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
  if (const auto at = json_events::trailing_at(text, handler.top_end())) {
    handler.fail_at(*at + 1, "trailing characters");
    return std::unexpected(std::move(handler.error()));
  }
  return root;
}

}  // namespace vemo::ffi
