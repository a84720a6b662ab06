/*
 * Cleans text that comes from the CUDA runtime and nvidia-smi. utf8_lossy checks each sequence by
 * its lead byte and the allowed range of the next bytes, and replaces ill-formed runs.
 * trim_unicode_space strips White_Space code points by decoding from each end. smi_first_name
 * chains the two, decoding first so the trim only ever sees valid UTF-8.
 */
#include "cuda_rt/text.h"

#include <cstdint>

namespace vemo::cuda_rt::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point of valid UTF-8 at text[i], advancing i.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte alone fixes the length, since the input is assumed valid; for example, 0xE2
  // gives length 3 and keeps its low four bits as the start of the code point.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // The bound stops at a truncated sequence, while i still advances by the full length.
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Bytes C0, C1 and F5 to FF can never start a sequence, so they reach the else branch and
    // become one replacement each.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // Narrowing the second byte excludes overlong forms: after E0 it must be A0 to BF, and after
      // F0 it must be 90 to BF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const auto b = static_cast<unsigned char>(bytes[j]);
      const unsigned char min = got == 0 ? lo : 0x80;
      const unsigned char max = got == 0 ? hi : 0xBF;
      // For bytes E2 82 41, E2 82 is a valid prefix and 41 ends the loop. One replacement covers
      // E2 82, and 41 is then handled as ASCII.
      if (b < min || b > max) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement for the whole valid prefix
    }
    i = j;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_white_space(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> smi_first_name(std::string_view stdout_bytes) {
  const std::string decoded = utf8_lossy(stdout_bytes);
  std::string_view line = decoded;
  // Only the first line counts; a carriage return before the newline is removed by the trim, since
  // 0x0D is white space.
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  const std::string_view name = trim_unicode_space(line);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace vemo::cuda_rt::detail
