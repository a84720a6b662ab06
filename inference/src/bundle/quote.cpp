// The quoted form used when a message shows a text taken from config.json, so
// that invisible or look-alike characters cannot hide in an error message.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "bundle/bundle.h"

namespace vemo::bundle {
namespace {

// Letters, marks, numbers, punctuation and symbols print as themselves, and
// so does the ASCII space; every "other" character (control, format,
// surrogate, private use, unassigned) and every other separator does not. A
// private-use character has no agreed glyph, so it could hide in a message as
// easily as a format character.
bool printable(UChar32 c) {
  return c == 0x20 || (u_isgraph(c) && u_charType(c) != U_PRIVATE_USE_CHAR);
}

bool combining_mark(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", c);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Not UTF-8: show the replacement character rather than raw bytes.
      append_hex_escape(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!printable(c) || combining_mark(c)) {
      append_hex_escape(out, static_cast<std::uint32_t>(c));
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace vemo::bundle
