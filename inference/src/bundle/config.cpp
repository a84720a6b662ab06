/*
 * Parses config.json text into a BundleConfig, or a bare model object into a ModelConfig, in one
 * streaming pass over nlohmann-json's SAX events. Two constant tables (key, expected class, null
 * allowed, required, setter) drive both records. A Reader keeps a frame stack for open records and
 * lists, plus an expect_ state that says what the next value means. Each tensor entry is rebuilt
 * as a json value under its name, and values of unknown keys are skipped without being stored.
 * Every failure becomes one message with a line and column, taken from the byte count of the
 * shared Tracker. Text after the top-level value is refused separately, once the parse has
 * finished.
 */
#include "bundle/config.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "bundle/bundle.h"
#include "bundle/json_events.h"
#include "error/error.h"

// The reader runs nlohmann-json in event mode, so that it sees every key as it
// comes (repeated keys, document order) and every number with its JSON form
// (unsigned, negative or with fraction/exponent). Positions come from an input
// iterator that counts the bytes handed to the lexer: line from 1, column =
// bytes read on that line (0 right after a line feed).

namespace vemo {
namespace {

// Deeper nesting is refused so that no later copy or walk of a tensor entry can
// exhaust the stack.
constexpr int kMaxDepth = 128;

using json_events::CountingIter;
using json_events::Tracker;

// The JSON form a field must have. expected_text names it in type and value messages.
enum class Class : std::uint8_t {
  Size,
  Version,
  Signed,
  Float,
  Bool,
  Text,
  TextList,
  Model,
  Tensors
};

std::string_view expected_text(Class c) {
  switch (c) {
    case Class::Size: return "u64";
    case Class::Version: return "u32";
    case Class::Signed: return "i64";
    case Class::Float: return "f32";
    case Class::Bool: return "a boolean";
    case Class::Text: return "a string";
    case Class::TextList: return "a sequence";
    case Class::Model: return "struct ModelConfig";
    case Class::Tensors: return "a map";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

using Scalar =
    std::variant<std::uint64_t, std::int64_t, float, bool, std::string, std::vector<std::string>>;

// A field's position in its table is also its bit in Frame::seen. Both tables (7 and 20 entries)
// must stay within the 32 bits of that mask.
template <class R>
struct Field {
  std::string_view key;
  Class cls;
  bool optional;  // null means no value
  bool required;  // absence fails
  // Null for Model and Tensors, which record_value turns into frames rather than into values.
  void (*set)(R&, Scalar&&);
};

// The type T must be the alternative that convert yields for the field's class, or std::get
// throws. Size and Version yield u64, Signed yields i64, and Float yields float. A Version is
// range-checked against 32 bits before the cast to uint32_t.
#define VEMO_SET(R, member, T) [](R& r, Scalar&& v) { r.member = std::get<T>(std::move(v)); }
#define VEMO_SET_CAST(R, member, T, To) \
  [](R& r, Scalar&& v) { r.member = static_cast<To>(std::get<T>(v)); }

using u64 = std::uint64_t;
using i64 = std::int64_t;
using Strings = std::vector<std::string>;

// Declaration order: missing fields are reported in this order.
constexpr Field<BundleConfig> kBundleFields[] = {
    {"format", Class::Text, false, true, VEMO_SET(BundleConfig, format, std::string)},
    {"format_version", Class::Version, false, true,
     VEMO_SET_CAST(BundleConfig, format_version, u64, std::uint32_t)},
    {"quantization", Class::Text, false, true, VEMO_SET(BundleConfig, quantization, std::string)},
    {"group_size_default", Class::Size, false, false,
     VEMO_SET(BundleConfig, group_size_default, u64)},
    {"hadamard_seed", Class::Signed, true, false, VEMO_SET(BundleConfig, hadamard_seed, i64)},
    {"model", Class::Model, false, true, nullptr},
    {"tensors", Class::Tensors, false, true, nullptr},
};

// Fields marked optional accept null and keep their default. Those not required may be absent.
constexpr Field<ModelConfig> kModelFields[] = {
    {"hidden_size", Class::Size, false, true, VEMO_SET(ModelConfig, hidden_size, u64)},
    {"num_layers", Class::Size, false, true, VEMO_SET(ModelConfig, num_layers, u64)},
    {"num_attention_heads", Class::Size, false, true,
     VEMO_SET(ModelConfig, num_attention_heads, u64)},
    {"num_kv_heads", Class::Size, false, true, VEMO_SET(ModelConfig, num_kv_heads, u64)},
    {"intermediate_size", Class::Size, false, true, VEMO_SET(ModelConfig, intermediate_size, u64)},
    {"vocab_size", Class::Size, false, true, VEMO_SET(ModelConfig, vocab_size, u64)},
    {"context_length", Class::Size, false, true, VEMO_SET(ModelConfig, context_length, u64)},
    {"rope_theta", Class::Float, false, false, VEMO_SET(ModelConfig, rope_theta, float)},
    {"head_dim", Class::Size, true, false, VEMO_SET(ModelConfig, head_dim, u64)},
    {"layer_types", Class::TextList, true, false, VEMO_SET(ModelConfig, layer_types, Strings)},
    {"num_kv_shared_layers", Class::Size, true, false,
     VEMO_SET(ModelConfig, num_kv_shared_layers, u64)},
    {"use_double_wide_mlp", Class::Bool, true, false,
     VEMO_SET(ModelConfig, use_double_wide_mlp, bool)},
    {"hidden_act", Class::Text, true, false, VEMO_SET(ModelConfig, hidden_act, std::string)},
    {"num_experts", Class::Size, true, false, VEMO_SET(ModelConfig, num_experts, u64)},
    {"num_experts_per_tok", Class::Size, true, false,
     VEMO_SET(ModelConfig, num_experts_per_tok, u64)},
    {"tie_word_embeddings", Class::Bool, true, false,
     VEMO_SET(ModelConfig, tie_word_embeddings, bool)},
    {"conv_l_cache", Class::Size, true, false, VEMO_SET(ModelConfig, conv_l_cache, u64)},
    {"sliding_window", Class::Size, true, false, VEMO_SET(ModelConfig, sliding_window, u64)},
    {"partial_rotary_factor", Class::Float, true, false,
     VEMO_SET(ModelConfig, partial_rotary_factor, float)},
    {"global_head_dim", Class::Size, true, false, VEMO_SET(ModelConfig, global_head_dim, u64)},
};

#undef VEMO_SET
#undef VEMO_SET_CAST

// Linear search over the table; -1 marks an unknown key, whose value key() then skips.
template <class R, std::size_t N>
int find_field(const Field<R> (&fields)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// One JSON value as the tokenizer reports it.
struct Event {
  enum Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, ObjectStart, ArrayStart };
  explicit Event(Kind k) : kind(k) {}
  Kind kind;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  // A view of the callback's argument, valid only during that callback. Every consumer copies it
  // before returning.
  std::string_view text;  // string value, or the token of a Float
};

// A Float event whose token has neither fraction nor exponent is an integer
// beyond 64 bits.
bool is_big_integer(const Event& e) {
  // nlohmann reports integers that do not fit 64 bits as floats. The token 18446744073709551616
  // has no '.', 'e' or 'E', so it counts as an integer.
  return e.kind == Event::Float && e.text.find_first_of(".eE") == std::string_view::npos;
}

// The value found, as type and value messages show it. Strings take the same
// quoted form as the loader's messages, so that no invisible character hides
// in an error text.
std::string describe(const Event& e) {
  switch (e.kind) {
    case Event::Null: return "null";
    case Event::Bool: return cat("boolean `", e.b, "`");
    case Event::Unsigned: return cat("integer `", e.u, "`");
    case Event::Signed: return cat("integer `", e.i, "`");
    case Event::Float: {
      if (is_big_integer(e)) return cat("integer `", e.text, "`");
      // When the formatted double holds only a sign and digits, ".0" is appended so the message
      // still reads as floating point.
      std::string digits = cat(e.d);
      if (digits.find_first_not_of("-0123456789") == std::string::npos) digits += ".0";
      return cat("floating point `", digits, "`");
    }
    case Event::String: return cat("string ", bundle::quote_text(e.text));
    case Event::ObjectStart: return "map";
    case Event::ArrayStart: return "sequence";
  }
  return "";
}

std::string invalid_type(const Event& e, std::string_view expected) {
  return cat("invalid type: ", describe(e), ", expected ", expected);
}
std::string invalid_value(const Event& e, std::string_view expected) {
  return cat("invalid value: ", describe(e), ", expected ", expected);
}

// A scalar event read as a field class; the error is the message without position.
std::expected<Scalar, std::string> convert(Class cls, const Event& e) {
  const auto want = expected_text(cls);
  // One rule for the three integer classes: a positive limit, and whether negatives are allowed.
  // For Version, 4294967296 is an invalid value, and for Size, -3 is an invalid value, while 1.5
  // is an invalid type. An over-wide integer is an invalid value, because it is an integer out of
  // range.
  auto integer_in = [&](std::uint64_t max_pos,
                        bool allow_neg) -> std::expected<Scalar, std::string> {
    switch (e.kind) {
      case Event::Unsigned:
        if (e.u > max_pos) return std::unexpected(invalid_value(e, want));
        // The value was checked against the limit (INT64_MAX for Signed) first, so this cast is
        // exact.
        if (allow_neg) return Scalar{static_cast<std::int64_t>(e.u)};
        return Scalar{e.u};
      case Event::Signed:
        if (allow_neg) return Scalar{e.i};
        if (e.i < 0) return std::unexpected(invalid_value(e, want));
        return Scalar{static_cast<std::uint64_t>(e.i)};
      case Event::Float:
        if (is_big_integer(e)) return std::unexpected(invalid_value(e, want));
        return std::unexpected(invalid_type(e, want));
      default: return std::unexpected(invalid_type(e, want));
    }
  };
  switch (cls) {
    case Class::Size: return integer_in(std::numeric_limits<std::uint64_t>::max(), false);
    case Class::Version: return integer_in(std::numeric_limits<std::uint32_t>::max(), false);
    case Class::Signed:
      return integer_in(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), true);
    case Class::Float:
      // Integers round to 32 bits in one step: going through a double first
      // would round twice and can land on the other neighbour.
      switch (e.kind) {
        case Event::Unsigned: return Scalar{static_cast<float>(e.u)};
        case Event::Signed: return Scalar{static_cast<float>(e.i)};
        case Event::Float: {
          // A token with a fraction or exponent was already read as a double by the lexer, so only
          // the narrowing to float is left.
          if (!is_big_integer(e)) return Scalar{static_cast<float>(e.d)};
          float f = 0.0f;
          // Parses the decimal token straight into a float, which rounds once from the exact
          // digits.
          const auto r = std::from_chars(e.text.data(), e.text.data() + e.text.size(), f);
          // Out of float range: the same infinity the one-step rounding gives.
          if (r.ec == std::errc::result_out_of_range) {
            f = e.text.starts_with('-') ? -std::numeric_limits<float>::infinity()
                                        : std::numeric_limits<float>::infinity();
          }
          return Scalar{f};
        }
        default: return std::unexpected(invalid_type(e, want));
      }
    case Class::Bool:
      if (e.kind == Event::Bool) return Scalar{e.b};
      return std::unexpected(invalid_type(e, want));
    case Class::Text:
      if (e.kind == Event::String) return Scalar{std::string(e.text)};
      return std::unexpected(invalid_type(e, want));
    // These classes never reach convert as scalars: scalar_field and record_value open frames for
    // them first. Anything that falls through is a type error.
    case Class::TextList:
    case Class::Model:
    case Class::Tensors: break;
  }
  return std::unexpected(invalid_type(e, want));
}

// Builds BundleConfig (or, alone, ModelConfig) from the tokenizer's events.
class Reader {
 public:
  using json = nlohmann::json;
  // Selects which struct the top-level object must be, and so which frame opens first.
  enum class Top : std::uint8_t { Bundle, Model };

  Reader(std::string_view text, Tracker* tracker, Top top)
      : text_(text), tracker_(tracker), top_(top) {}

  // --- nlohmann SAX interface ---
  bool null() { return value(Event{Event::Null}); }
  bool boolean(bool v) {
    Event e{Event::Bool};
    e.b = v;
    return value(e);
  }
  bool number_integer(json::number_integer_t v) {
    Event e{Event::Signed};
    e.i = v;
    return value(e);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Event e{Event::Unsigned};
    e.u = v;
    return value(e);
  }
  bool number_float(json::number_float_t v, const json::string_t& token) {
    Event e{Event::Float};
    e.d = v;
    e.text = token;
    return value(e);
  }
  bool string(json::string_t& v) {
    Event e{Event::String};
    e.text = v;
    return value(e);
  }
  // The JSON input format never produces binary values, but the SAX interface requires this
  // callback.
  bool binary(json::binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) { return value(Event{Event::ObjectStart}); }
  bool start_array(std::size_t) { return value(Event{Event::ArrayStart}); }
  bool key(json::string_t& k);
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex);

  // Stores "{msg} at line {} column {}" for the byte offset `off`; returns false
  // so that callbacks can stop the tokenizer with it.
  bool fail_at(std::size_t off, std::string msg);
  bool fail_here(std::string msg) { return fail_at(offset(), std::move(msg)); }

  // Where the top-level value ended; meaningful once parsing returned true.
  std::size_t top_end() const { return top_end_; }
  bool done() const { return done_; }
  std::string& error() { return error_; }
  BundleConfig& bundle() { return bundle_; }
  ModelConfig& model() { return model_; }

 private:
  // Tells value() what the next value event means. Nothing marks a state in which the tokenizer
  // only sends keys or closing brackets.
  enum class Expect : std::uint8_t { Top, Field, ListElem, Tensor, Foreign, Nothing };
  enum class FrameKind : std::uint8_t { Bundle, Model, List, Tensors };
  struct Frame {
    FrameKind kind;
    std::uint32_t seen = 0;  // bit i: field i met
    int field = -1;          // field whose value comes next
  };

  bool value(const Event& e);
  bool record_value(Frame& f, const Event& e);
  template <class R, std::size_t N>
  bool scalar_field(R& rec, const Field<R> (&fields)[N], int idx, const Event& e);
  template <class R, std::size_t N>
  bool check_missing(const Frame& f, const Field<R> (&fields)[N]);
  json* dom_insert(json v);
  void dom_event(const Event& e);
  void dom_finish();
  bool enter_container();
  bool end_container();

  // The number of bytes the lexer has taken so far, as advanced by CountingIter through the shared
  // Tracker.
  std::size_t offset() const { return static_cast<std::size_t>(tracker_->pos - text_.data()); }
  // A number is known only once the byte after it has been read.
  std::size_t value_end(const Event& e) const {
    const bool number =
        e.kind == Event::Unsigned || e.kind == Event::Signed || e.kind == Event::Float;
    // The lexer reads one byte past a number before reporting it, so one is taken back unless
    // input ended. In "12," the number's event comes at offset 3 and is placed at 2.
    return number && !tracker_->at_end ? offset() - 1 : offset();
  }

  std::string_view text_;
  Tracker* tracker_;
  Top top_;
  Expect expect_ = Expect::Top;
  std::vector<Frame> frames_;
  // Counts every open container, including skipped and tensor-entry ones, so kMaxDepth covers the
  // whole document.
  int depth_ = 0;           // open containers in the whole document
  // Zero outside a skipped foreign value. Otherwise it is the nesting level inside that value, so
  // the skip ends at its matching close.
  int skip_depth_ = 0;      // open containers of a skipped foreign value
  // Pointers to open containers inside dom_root_, innermost last. Empty outside a tensor entry's
  // containers.
  std::vector<json*> dom_;  // open containers of a tensor entry being built
  json dom_root_;
  std::string dom_key_;
  std::string tensor_name_;
  std::vector<std::string> list_;
  BundleConfig bundle_;
  ModelConfig model_;
  bool done_ = false;
  std::size_t top_end_ = 0;
  std::string error_;
};

bool Reader::fail_at(std::size_t off, std::string msg) {
  // Overwrites any earlier message; the caller stops at the first false, so this is the first
  // failure reported.
  error_ = json_events::at_position(text_, off, msg);
  return false;
}

bool Reader::enter_container() {
  // Depth grows before the test, and on failure the parse stops, so the count is not read again.
  if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
  return true;
}

bool Reader::value(const Event& e) {
  const bool opens = e.kind == Event::ObjectStart || e.kind == Event::ArrayStart;
  // Checked before any other routing, so containers inside skipped or tensor values also count
  // toward the limit.
  if (opens && !enter_container()) return false;

  if (skip_depth_ > 0) {
    // Inside a foreign value, scalars are dropped and only nesting is counted.
    if (opens) ++skip_depth_;
    return true;
  }
  if (!dom_.empty()) {
    // Within a tensor entry's containers, every value goes into the entry's json tree.
    dom_event(e);
    return true;
  }

  switch (expect_) {
    case Expect::Top: {
      const bool bundle = top_ == Top::Bundle;
      // Only an object can open either top-level record.
      if (e.kind != Event::ObjectStart) {
        return fail_at(value_end(e),
                       invalid_type(e, bundle ? "struct BundleConfig" : "struct ModelConfig"));
      }
      frames_.push_back({bundle ? FrameKind::Bundle : FrameKind::Model});
      expect_ = Expect::Nothing;
      return true;
    }
    case Expect::Foreign:
      // A scalar value of an unknown key ends here. A container starts a skip at depth 1, which
      // its own close brings back to 0.
      if (opens) skip_depth_ = 1;
      expect_ = Expect::Nothing;
      return true;
    case Expect::Tensor:
      // A scalar entry is stored at once. An object or array opens dom_ and is stored when its
      // last container closes.
      dom_event(e);
      if (!opens) dom_finish();
      return true;
    case Expect::ListElem:
      // Every element of a text list must be a string; nested arrays and other values are refused.
      if (e.kind != Event::String) return fail_at(value_end(e), invalid_type(e, "a string"));
      list_.emplace_back(e.text);
      return true;
    case Expect::Field: return record_value(frames_.back(), e);
    case Expect::Nothing: break;
  }
  return fail_here("unexpected value");  // the tokenizer never sends one here
}

template <class R, std::size_t N>
bool Reader::scalar_field(R& rec, const Field<R> (&fields)[N], int idx, const Event& e) {
  const auto& field = fields[idx];
  // Reset first, so each key takes exactly one value and the next event must be a key or a close.
  expect_ = Expect::Nothing;
  // Null leaves the default in place. The seen bit is already set, so a repeated key still fails
  // as a duplicate.
  if (e.kind == Event::Null && field.optional) return true;
  // Elements gather in list_ under a List frame. end_container moves them into model_.layer_types,
  // the only TextList field in either table.
  if (field.cls == Class::TextList) {
    if (e.kind != Event::ArrayStart) return fail_at(value_end(e), invalid_type(e, "a sequence"));
    list_.clear();
    frames_.push_back({FrameKind::List});
    expect_ = Expect::ListElem;
    return true;
  }
  auto v = convert(field.cls, e);
  if (!v) return fail_at(value_end(e), std::move(v.error()));
  field.set(rec, std::move(*v));
  return true;
}

bool Reader::record_value(Frame& f, const Event& e) {
  const int idx = f.field;
  // Inside a Model frame every field is a scalar or a text list.
  if (f.kind == FrameKind::Model) return scalar_field(model_, kModelFields, idx, e);

  const Class cls = kBundleFields[idx].cls;
  if (cls == Class::Model) {
    if (e.kind != Event::ObjectStart)
      return fail_at(value_end(e), invalid_type(e, "struct ModelConfig"));
    // Model fields are written into model_ directly; its closing bracket moves them into
    // bundle_.model.
    frames_.push_back({FrameKind::Model});
    expect_ = Expect::Nothing;
    return true;
  }
  if (cls == Class::Tensors) {
    if (e.kind != Event::ObjectStart) return fail_at(value_end(e), invalid_type(e, "a map"));
    // A Tensors frame makes every following key an entry name.
    frames_.push_back({FrameKind::Tensors});
    expect_ = Expect::Nothing;
    return true;
  }
  return scalar_field(bundle_, kBundleFields, idx, e);
}

bool Reader::key(json::string_t& k) {
  // Keys inside a skipped value are ignored. Inside a tensor entry, the key only names the slot
  // for the next value.
  if (skip_depth_ > 0) return true;
  if (!dom_.empty()) {
    dom_key_ = k;
    return true;
  }
  Frame& f = frames_.back();
  if (f.kind == FrameKind::Tensors) {
    // A repeated entry name is not refused: dom_finish's insert_or_assign keeps the later entry.
    tensor_name_ = k;
    expect_ = Expect::Tensor;
    return true;
  }
  const int idx =
      f.kind == FrameKind::Bundle ? find_field(kBundleFields, k) : find_field(kModelFields, k);
  // Unknown keys are allowed, and their values are skipped.
  if (idx < 0) {
    expect_ = Expect::Foreign;
    return true;
  }
  // A second "format" in one object fails with "duplicate field `format`" at the offset just after
  // that key.
  if (f.seen & (1u << idx)) return fail_here(cat("duplicate field `", k, "`"));
  f.seen |= 1u << idx;
  f.field = idx;
  expect_ = Expect::Field;
  return true;
}

// The first value becomes the root, array parents append, and object parents store at dom_key_.
// The returned pointer lets a new container be pushed. dom_ holds only open ancestors, so growing
// a parent array moves no pointer still held.
Reader::json* Reader::dom_insert(json v) {
  if (dom_.empty()) {
    dom_root_ = std::move(v);
    return &dom_root_;
  }
  json& parent = *dom_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(v));
    return &parent.back();
  }
  json& slot = parent[dom_key_];  // a repeated key inside an entry: the later one stays
  slot = std::move(v);
  return &slot;
}

void Reader::dom_event(const Event& e) {
  switch (e.kind) {
    case Event::Null: dom_insert(nullptr); break;
    case Event::Bool: dom_insert(e.b); break;
    case Event::Unsigned: dom_insert(e.u); break;
    case Event::Signed: dom_insert(e.i); break;
    case Event::Float: dom_insert(e.d); break;
    case Event::String: dom_insert(std::string(e.text)); break;
    case Event::ObjectStart: dom_.push_back(dom_insert(json::object())); break;
    case Event::ArrayStart: dom_.push_back(dom_insert(json::array())); break;
  }
}

void Reader::dom_finish() {
  // Moves the finished entry into the tensor map and resets the root, ready for the next entry.
  bundle_.tensors.insert_or_assign(tensor_name_, std::move(dom_root_));
  dom_root_ = nullptr;
  expect_ = Expect::Nothing;
}

template <class R, std::size_t N>
bool Reader::check_missing(const Frame& f, const Field<R> (&fields)[N]) {
  // Walks in table order, so when several fields are absent, the first declared one is reported.
  // With both format and model absent, the message names `format`.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(f.seen & (1u << i))) {
      return fail_here(cat("missing field `", fields[i].key, "`"));
    }
  }
  return true;
}

bool Reader::end_container() {
  // Mirrors enter_container, so depth_ stays balanced for every container, skipped or not.
  --depth_;
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  if (!dom_.empty()) {
    dom_.pop_back();
    if (dom_.empty()) dom_finish();
    return true;
  }
  // Copied before the pop, because pop_back destroys the element.
  const Frame f = frames_.back();
  frames_.pop_back();
  expect_ = Expect::Nothing;
  switch (f.kind) {
    case FrameKind::Bundle:
      if (!check_missing(f, kBundleFields)) return false;
      // The document's record is complete. top_end_ marks where trailing text would begin.
      done_ = true;
      top_end_ = offset();
      return true;
    case FrameKind::Model:
      if (!check_missing(f, kModelFields)) return false;
      // An empty stack after the pop means the model object was the top-level record (Top::Model).
      if (frames_.empty()) {
        done_ = true;
        top_end_ = offset();
      } else {
        bundle_.model = std::move(model_);
      }
      return true;
    case FrameKind::List:
      model_.layer_types = std::move(list_);
      list_.clear();
      return true;
    // Each entry was stored as its own value ended, so closing the map has nothing left to do.
    case FrameKind::Tensors: return true;
  }
  return true;
}

bool Reader::parse_error(std::size_t position, const std::string& last_token,
                         const nlohmann::detail::exception& ex) {
  // json_events builds the message text from the library's exception text and the last token.
  std::string msg = json_events::parse_error_text(ex.what(), last_token);
  // The lexer counts the end of input as one more byte read.
  return fail_at(std::min(position, text_.size()), std::move(msg));
}

template <class T>
std::expected<T, std::string> read(std::string_view text, Reader::Top top) {
  Tracker tracker{text.data() + text.size(), text.data(), false};
  Reader reader(text, &tracker, top);
  bool ok = false;
  try {
    // Non-strict mode stops after the first value, so trailing text is judged below by
    // trailing_at, with its own message and position.
    ok = nlohmann::json::sax_parse(CountingIter(&tracker, text.data()),
                                   CountingIter(&tracker, text.data() + text.size()), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& ex) {
    reader.fail_here(ex.what());
    return std::unexpected(std::move(reader.error()));
  }
  // Without a stored message, a parse that stopped early, or a record left unclosed, is reported
  // as the end of input.
  if (!ok || !reader.done()) {
    if (reader.error().empty()) reader.fail_here("unexpected end of input");
    return std::unexpected(std::move(reader.error()));
  }
  if (const auto at = json_events::trailing_at(text, reader.top_end())) {
    // Columns count bytes read, so the trailing byte itself is included in the position.
    reader.fail_at(*at + 1, "trailing characters");
    return std::unexpected(std::move(reader.error()));
  }
  // The result comes from whichever record the Top value selected.
  if constexpr (std::is_same_v<T, BundleConfig>) {
    return std::move(reader.bundle());
  } else {
    return std::move(reader.model());
  }
}

}  // namespace

// Parses a lone model object. Its errors are the positioned messages described above.
std::expected<ModelConfig, std::string> ModelConfig::deserialize(std::string_view text) {
  return read<ModelConfig>(text, Reader::Top::Model);
}

// Parses a full config.json. Unknown keys are skipped, and duplicate or missing known fields fail.
std::expected<BundleConfig, std::string> BundleConfig::deserialize(std::string_view text) {
  return read<BundleConfig>(text, Reader::Top::Bundle);
}

}  // namespace vemo
