// UTF-8 helpers and the Unicode character classes the tokenizer rules use
// (whitespace, letters and digits as the format defines them, from the
// tables of unicode.h), plus the four normalization forms and lowercasing
// through ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::tokenizer {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_utf8(std::string_view s);

// Well-formed UTF-8 of `s`, each maximal invalid subsequence replaced by one
// U+FFFD.
std::string utf8_lossy(std::string_view s);
// The size of utf8_lossy(s), worked out without making it.
std::size_t utf8_lossy_size(std::string_view s);

// The first fault of ill-formed UTF-8: where the longest well-formed prefix
// ends, and the size of the maximal invalid subpart there. `cut` when those
// bytes are a character the end of the text cuts off (every byte so far was
// allowed); `size` is then the bytes left.
struct Utf8Fault {
  std::size_t at = 0, size = 0;
  bool cut = false;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view s);

// Decodes the code point at s[i] of well-formed UTF-8; sets `len` to its size.
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  len = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Length of the code point starting with lead byte `b`.
inline std::size_t utf8_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t c);

// The classes below follow the Unicode 16.0 tables of unicode.h.
// White_Space property.
bool is_whitespace(char32_t c);
// A word character as Unicode regular expressions define \w: Alphabetic,
// a mark, a decimal digit, connector punctuation or a joiner.
bool is_word_char(char32_t c);
// Numeric general categories Nd, Nl, No.
bool is_numeric(char32_t c);

enum class NormForm { Nfc, Nfd, Nfkc, Nfkd };
enum class Normalized { Done, TooLong, Failed };

// Normalizes well-formed UTF-8 into `out`. A result longer than `max_out`
// bytes is not made (TooLong, before its buffers are allocated); an ICU
// failure sets `error` (Failed).
Normalized normalize(std::string_view in, NormForm form, std::size_t max_out, std::string& out,
                     std::string& error);

// Full lowercase mapping of each code point on its own (no context rules)
// into `out`; false, as soon as it is known, when the result would pass
// `max_out` bytes.
bool lowercase(std::string_view in, std::size_t max_out, std::string& out);

}  // namespace vemo::tokenizer
