// Text arguments from the host and reply text on its way out: both must be
// valid UTF-8.
//
// The length of an invalid sequence follows the usual rule of UTF-8 decoders
// (the "maximal subpart" of Unicode's conversion guidance): a lead byte says
// how many bytes follow, and each following byte must lie in the range that the
// lead byte and the bytes before it allow:
//   00..7F          one byte
//   C2..DF          80..BF
//   E0              A0..BF 80..BF     (no overlong forms)
//   E1..EC, EE..EF  80..BF 80..BF
//   ED              80..9F 80..BF     (no surrogates D800..DFFF)
//   F0              90..BF 80..BF 80..BF (no overlong forms)
//   F1..F3          80..BF 80..BF 80..BF
//   F4              80..8F 80..BF 80..BF (nothing above U+10FFFF)
// 80..C1 and F5..FF never start a character: a sequence of 1 byte. Otherwise
// the invalid sequence is the lead byte and the bytes that were still allowed
// before the first byte out of range (1 to 3 bytes). When the text ends while
// every byte so far was allowed, the character is cut off: "incomplete", not
// invalid; the same bytes followed by anything out of range are invalid.
#include "lib.h"

namespace vemo::ffi {
namespace {

// Bytes a character starting with `lead` takes, or 0 when `lead` starts none.
std::size_t char_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range allowed for the byte right after `lead`.
bool second_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

enum class Step { Valid, Invalid, Cut };

// Classifies the bytes at `i`: a valid character (len = its width), an invalid
// sequence (len = 1..3) or a character cut off by the end (len = bytes left).
Step step_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t width = char_width(lead);
  if (width == 0) {
    len = 1;
    return Step::Invalid;
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) {
      len = k;
      return Step::Cut;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? !second_ok(lead, b) : (b < 0x80 || b > 0xBF)) {
      len = k;
      return Step::Invalid;
    }
  }
  len = width;
  return Step::Valid;
}

}  // namespace

std::size_t invalid_utf8_len(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  const Step st = step_at(s, i, len);
  return st == Step::Invalid ? len : 0;
}

std::size_t valid_utf8_up_to(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (step_at(s, i, len) != Step::Valid) break;
    i += len;
  }
  return i;
}

std::expected<std::string_view, std::string> cstr_to_str(const char* p) {
  if (p == nullptr) return std::unexpected(std::string("null string"));
  const std::string_view s(p);
  const std::size_t up_to = valid_utf8_up_to(s);
  if (up_to == s.size()) return s;
  if (const std::size_t len = invalid_utf8_len(s, up_to); len != 0) {
    return std::unexpected(cat("invalid utf-8 sequence of ", len, " bytes from index ", up_to));
  }
  return std::unexpected(cat("incomplete utf-8 byte sequence from index ", up_to));
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const Step st = step_at(s, i, len);
    if (st == Step::Valid) {
      out.append(s.data() + i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

}  // namespace vemo::ffi
