/*
 * Validating scanner over JSON text held by a Cursor. Its readers advance the cursor over
 * whitespace, a literal, a string, a number or a whole skipped value, and return false at the
 * first malformed byte. Every failure goes through Cursor::fail, which keeps only the first
 * message and turns the position into a line and column. read_string returns a view into the input
 * when the string has no escapes; otherwise it decodes into the caller's scratch buffer, so the
 * view lasts only until scratch changes. skip_value recurses through nested containers up to a
 * fixed depth.
 */
#include "tokenizer/json_scan.h"

#include <cstring>

#include "error/error.h"
#include "tokenizer/text.h"

namespace vemo::tokenizer::json {

namespace {

// Limit on container nesting in skip_value, so deeply nested input fails instead of recursing
// without bound.
constexpr int kMaxDepth = 256;

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits at the cursor, e.g. "00e9" gives 0xE9; the cursor moves only on
// success.
bool read_hex4(Cursor& c, std::uint32_t& out) {
  if (c.end - c.p < 4) return c.fail("truncated \\u escape");
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(c.p[k]);
    if (d < 0) return c.fail("invalid \\u escape");
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  c.p += 4;
  return true;
}

bool match_literal(Cursor& c, std::string_view lit) {
  if (static_cast<std::size_t>(c.end - c.p) < lit.size() ||
      std::memcmp(c.p, lit.data(), lit.size()) != 0) {
    return c.fail("invalid literal");
  }
  c.p += lit.size();
  return true;
}

// Checks JSON number grammar: an optional minus, then 0 or a digit run, an optional fraction and
// an optional exponent. For "01" it stops after the 0 and leaves "1" for the caller to reject,
// while "1." fails. The position moves only on success, so a failure is reported at the number's
// start.
bool skip_number(Cursor& c) {
  const char* p = c.p;
  if (p < c.end && *p == '-') ++p;
  if (p >= c.end) return c.fail("invalid number");
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < c.end && *p >= '0' && *p <= '9') ++p;
  } else {
    return c.fail("invalid number");
  }
  if (p < c.end && *p == '.') {
    ++p;
    if (p >= c.end || *p < '0' || *p > '9') return c.fail("invalid number");
    while (p < c.end && *p >= '0' && *p <= '9') ++p;
  }
  if (p < c.end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < c.end && (*p == '+' || *p == '-')) ++p;
    if (p >= c.end || *p < '0' || *p > '9') return c.fail("invalid number");
    while (p < c.end && *p >= '0' && *p <= '9') ++p;
  }
  c.p = p;
  return true;
}

}  // namespace

// Line and column are found by walking from begin to the failure point, and the column counts
// bytes, not characters. Later calls return early, so only the first error's position is computed.
bool Cursor::fail(std::string_view what) {
  if (!error.empty()) return false;
  std::size_t line = 1, col = 1;
  const char* stop = p < end ? p : end;
  for (const char* q = begin; q < stop; ++q) {
    if (*q == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  error = cat("invalid JSON at line ", line, " column ", col, ": ", what);
  return false;
}

bool expect(Cursor& c, char ch) {
  skip_ws(c);
  if (c.p >= c.end) return c.fail(cat("unexpected end of input, expected '", ch, "'"));
  if (*c.p != ch) return c.fail(cat("expected '", ch, "'"));
  ++c.p;
  return true;
}

// Fast path: when the scan reaches the closing quote before any backslash, out views the input
// bytes directly.
bool read_string(Cursor& c, std::string& scratch, std::string_view& out) {
  skip_ws(c);
  if (c.p >= c.end || *c.p != '"') return c.fail("expected a string");
  ++c.p;
  const char* start = c.p;
  const char* p = c.p;
  while (p < c.end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      c.p = p + 1;
      return true;
    }
    if (b == '\\') break;
    if (b < 0x20) {
      c.p = p;
      return c.fail("control character in string");
    }
    ++p;
  }
  if (p >= c.end) {
    c.p = p;
    return c.fail("unterminated string");
  }
  // Slow path: the string holds escapes.
  scratch.assign(start, p);
  while (p < c.end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') {
      c.p = p + 1;
      out = scratch;
      return true;
    }
    if (b < 0x20) {
      c.p = p;
      return c.fail("control character in string");
    }
    if (b != '\\') {
      scratch += static_cast<char>(b);
      ++p;
      continue;
    }
    ++p;
    if (p >= c.end) break;
    const char e = *p++;
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        c.p = p;
        std::uint32_t u = 0;
        if (!read_hex4(c, u)) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u')
            return c.fail("lone surrogate in \\u escape");
          c.p += 2;
          if (!read_hex4(c, lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return c.fail("lone surrogate in \\u escape");
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return c.fail("lone surrogate in \\u escape");
        }
        append_utf8(scratch, static_cast<char32_t>(u));
        p = c.p;
        break;
      }
      // The failure position is the escape letter just after the backslash.
      default: c.p = p - 1; return c.fail("invalid escape in string");
    }
  }
  c.p = p;
  return c.fail("unterminated string");
}

// skip_number checks the grammar, then only digits are accepted, so a minus, fraction or exponent
// fails with the position reset to the number's start. The in-loop bound stops accumulation before
// 64-bit overflow; "4294967296" passes the loop and is caught after it.
bool read_u32(Cursor& c, std::uint32_t& out) {
  skip_ws(c);
  const char* start = c.p;
  if (!skip_number(c)) return false;
  std::uint64_t v = 0;
  for (const char* q = start; q < c.p; ++q) {
    if (*q < '0' || *q > '9' || v > 0xFFFFFFFFull) {
      c.p = start;
      return c.fail("expected a non-negative 32-bit integer");
    }
    v = v * 10 + static_cast<std::uint64_t>(*q - '0');
  }
  if (v > 0xFFFFFFFFull) {
    c.p = start;
    return c.fail("expected a non-negative 32-bit integer");
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool skip_value(Cursor& c, int depth) {
  if (depth > kMaxDepth) return c.fail("nesting too deep");
  skip_ws(c);
  if (c.p >= c.end) return c.fail("unexpected end of input");
  switch (*c.p) {
    case '{':
      return for_each_member(
          c, [&](std::string_view, Cursor& cc) { return skip_value(cc, depth + 1); });
    case '[': return for_each_element(c, [&](Cursor& cc) { return skip_value(cc, depth + 1); });
    case '"': {
      // Validation without copying: escapes are checked, their values dropped.
      ++c.p;
      while (c.p < c.end) {
        const auto b = static_cast<unsigned char>(*c.p);
        if (b == '"') {
          ++c.p;
          return true;
        }
        if (b < 0x20) return c.fail("control character in string");
        if (b == '\\') {
          if (c.end - c.p < 2) break;
          const char e = c.p[1];
          if (e == 'u') {
            c.p += 2;
            std::uint32_t u = 0;
            if (!read_hex4(c, u)) return false;
            continue;
          }
          // strchr also matches the terminating NUL, hence the separate test for '\0'.
          if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0')
            return c.fail("invalid escape in string");
          c.p += 2;
          continue;
        }
        ++c.p;
      }
      return c.fail("unterminated string");
    }
    case 't': return match_literal(c, "true");
    case 'f': return match_literal(c, "false");
    case 'n': return match_literal(c, "null");
    // Any other leading character is handed to skip_number, so it fails as "invalid number".
    default: return skip_number(c);
  }
}

}  // namespace vemo::tokenizer::json
