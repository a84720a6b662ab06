// A small validating JSON scanner for tokenizer.json. The vocabulary and the
// merge list make up almost all of a large file; reading them straight from
// the buffer, without a document tree, is what keeps loading fast. Everything
// else is handed to nlohmann-json as small spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemo::tokenizer::json {

struct Cursor {
  const char* begin;  // start of the whole document, for error positions
  const char* p;
  const char* end;
  std::string error;  // set by the first failure

  bool fail(std::string_view what);
  bool at_end() const { return p >= end; }
};

inline void skip_ws(Cursor& c) {
  while (c.p < c.end && (*c.p == ' ' || *c.p == '\n' || *c.p == '\r' || *c.p == '\t')) ++c.p;
}

// Consumes `ch` after optional whitespace.
bool expect(Cursor& c, char ch);

// Reads a string at the cursor. `out` views the buffer when the string has no
// escapes, else `scratch`.
bool read_string(Cursor& c, std::string& scratch, std::string_view& out);

// Reads a non-negative integer that fits in 32 bits.
bool read_u32(Cursor& c, std::uint32_t& out);

// Validates and steps over one value of any kind.
bool skip_value(Cursor& c, int depth = 0);

// Iterates an object: on_member(key, cursor) must consume the member's value.
template <class F>
bool for_each_member(Cursor& c, F&& on_member) {
  if (!expect(c, '{')) return false;
  skip_ws(c);
  if (c.p < c.end && *c.p == '}') {
    ++c.p;
    return true;
  }
  std::string scratch;
  for (;;) {
    skip_ws(c);
    std::string_view key;
    // The key views the input or this loop's own scratch, which on_member cannot
    // reach, so it stays valid while the value is read.
    if (!read_string(c, scratch, key)) return false;
    if (!expect(c, ':')) return false;
    skip_ws(c);
    if (!on_member(key, c)) return false;
    skip_ws(c);
    if (c.p >= c.end) return c.fail("unexpected end of input in object");
    if (*c.p == ',') {
      ++c.p;
      continue;
    }
    if (*c.p == '}') {
      ++c.p;
      return true;
    }
    return c.fail("expected ',' or '}'");
  }
}

// Iterates an array: on_element(cursor) must consume the element.
template <class F>
bool for_each_element(Cursor& c, F&& on_element) {
  if (!expect(c, '[')) return false;
  skip_ws(c);
  if (c.p < c.end && *c.p == ']') {
    ++c.p;
    return true;
  }
  for (;;) {
    skip_ws(c);
    if (!on_element(c)) return false;
    skip_ws(c);
    if (c.p >= c.end) return c.fail("unexpected end of input in array");
    if (*c.p == ',') {
      ++c.p;
      continue;
    }
    if (*c.p == ']') {
      ++c.p;
      return true;
    }
    return c.fail("expected ',' or ']'");
  }
}

}  // namespace vemo::tokenizer::json
