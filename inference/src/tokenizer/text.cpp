/*
 * Checks, repairs and re-encodes UTF-8, classifies code points, and normalizes and lowercases text
 * under a cap on output bytes. is_utf8 runs a table-driven state machine with a fast path for
 * ASCII. utf8_lossy, first_utf8_fault and utf8_lossy_size all walk the text with valid_seq, so
 * they agree on how many bytes each U+FFFD replaces. normalize goes through ICU in UTF-16 and
 * returns TooLong, without building the long text, once the result would pass max_out; lowercase
 * maps one code point at a time and reports overflow as false.
 */
#include "tokenizer/text.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <vector>

#include "tokenizer/unicode.h"

namespace vemo::tokenizer {

namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the size
// of the maximal invalid subpart to replace; `cut` tells whether that subpart
// is a character the end of the text cuts off (every byte so far allowed).
std::size_t valid_seq(std::string_view s, std::size_t i, std::size_t& bad, bool* cut = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // lo and hi narrow only the second byte: E0 needs A0..BF and F0 needs 90..BF (no overlong
  // forms), ED needs 80..9F (no surrogates), and F4 needs 80..8F (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5..FF is replaced on its own.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) {
      if (cut != nullptr) *cut = true;
      break;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need) return need;
  // bad counts the lead and the continuation bytes that passed. For "\xE2\x82" at the end of the
  // text, k stops at 2 with cut set, so both bytes become one U+FFFD. For "\xE2\x41", bad is 1 and
  // the 'A' is then read normally.
  bad = k;
  return 0;
}

}  // namespace

namespace {

// A table-driven validator: byte classes and the states between them.
enum : std::uint8_t {
  // kNeedN still wants N continuation bytes of the full range; each kAfter state wants a second
  // byte of the narrowed range that valid_seq uses.
  kAcc,
  kNeed1,
  kNeed2,
  kNeed3,
  kAfterE0,
  kAfterED,
  kAfterF0,
  kAfterF4,
  kReject
};

struct Utf8Dfa {
  std::uint8_t cls[256];
  std::uint8_t next[9][12];
};

constexpr Utf8Dfa make_dfa() {
  Utf8Dfa d{};
  for (int b = 0; b < 256; ++b) {
    // Continuation bytes are split into classes 80..8F, 90..9F and A0..BF so that each narrowed
    // second-byte range is a union of classes: kAfterE0 takes class 3, kAfterED classes 1 and 2,
    // kAfterF0 classes 2 and 3, and kAfterF4 class 1.
    std::uint8_t c = 4;  // C0, C1, F5..FF: never valid
    if (b < 0x80)
      c = 0;
    else if (b < 0x90)
      c = 1;
    else if (b < 0xA0)
      c = 2;
    else if (b < 0xC0)
      c = 3;
    else if (b >= 0xC2 && b <= 0xDF)
      c = 5;
    else if (b == 0xE0)
      c = 6;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      c = 7;
    else if (b == 0xED)
      c = 8;
    else if (b == 0xF0)
      c = 9;
    else if (b >= 0xF1 && b <= 0xF3)
      c = 10;
    else if (b == 0xF4)
      c = 11;
    d.cls[b] = c;
  }
  for (auto& row : d.next) {
    // Any transition not set below rejects, and the kReject row leads only back to itself.
    for (auto& v : row) v = kReject;
  }
  d.next[kAcc][0] = kAcc;
  d.next[kAcc][5] = kNeed1;
  d.next[kAcc][6] = kAfterE0;
  d.next[kAcc][7] = kNeed2;
  d.next[kAcc][8] = kAfterED;
  d.next[kAcc][9] = kAfterF0;
  d.next[kAcc][10] = kNeed3;
  d.next[kAcc][11] = kAfterF4;
  for (int c = 1; c <= 3; ++c) {
    d.next[kNeed1][c] = kAcc;
    d.next[kNeed2][c] = kNeed1;
    d.next[kNeed3][c] = kNeed2;
  }
  d.next[kAfterE0][3] = kNeed1;
  d.next[kAfterED][1] = kNeed1;
  d.next[kAfterED][2] = kNeed1;
  d.next[kAfterF0][2] = kNeed2;
  d.next[kAfterF0][3] = kNeed2;
  d.next[kAfterF4][1] = kNeed2;
  return d;
}

constexpr Utf8Dfa kDfa = make_dfa();

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  std::uint8_t state = kAcc;
  while (i < n) {
    // Plain ASCII dominates tokenizer files and prompts: skip it 8 bytes at a time.
    if (state == kAcc) {
      while (i + 8 <= n) {
        std::uint64_t w;
        __builtin_memcpy(&w, s.data() + i, 8);
        // A word with a high bit set stops the skip; its bytes, the ASCII ones before it included,
        // then go through the table one at a time.
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i >= n) break;
    }
    state = kDfa.next[state][kDfa.cls[static_cast<unsigned char>(s[i])]];
    if (state == kReject) return false;
    ++i;
  }
  // A text cut off inside a sequence ends in a state other than kAcc, so it fails.
  return state == kAcc;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t len = valid_seq(s, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  // The fast check runs first, so the slower walk that locates the fault only runs on text known
  // to be invalid.
  if (is_utf8(s)) return std::nullopt;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    bool cut = false;
    const std::size_t len = valid_seq(s, i, bad, &cut);
    if (len == 0) return Utf8Fault{i, bad, cut};
    i += len;
  }
  return std::nullopt;
}

std::size_t utf8_lossy_size(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t len = valid_seq(s, i, bad);
    // Three bytes are counted for each U+FFFD, so this equals utf8_lossy(s).size() without
    // building that string.
    n += len == 0 ? 3 : len;
    i += len == 0 ? bad : len;
  }
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_whitespace(char32_t c) {
  // In ASCII only space and 09..0D (tab through carriage return) count; beyond ASCII the
  // White_Space table decides.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::contains(unicode::binary_property(unicode::BinaryProperty::WhiteSpace), c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  using enum unicode::GeneralCategory;
  const unicode::CategorySet numbers = unicode::bit(Nd) | unicode::bit(Nl) | unicode::bit(No);
  return (unicode::bit(unicode::general_category(c)) & numbers) != 0;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // The library's word characters and the joiners.
  static const unicode::CodeRanges word = unicode::union_of(
      unicode::word_characters(),
      unicode::binary_property(unicode::BinaryProperty::JoinControl));
  return unicode::contains(word, c);
}

namespace {

bool to_utf16(std::string_view in, std::vector<UChar>& out, std::string& error) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  // A UTF-8 text never needs more UTF-16 units than it has bytes, since a four-byte character
  // takes two units; the extra unit holds ICU's terminator.
  out.resize(in.size() + 1);
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, in.data(),
                static_cast<int32_t>(in.size()), &st);
  if (U_FAILURE(st)) {
    error = std::string("unicode conversion failed: ") + u_errorName(st);
    return false;
  }
  out.resize(static_cast<std::size_t>(len));
  return true;
}

// UTF-8 of `in`; TooLong, before anything is allocated, past `max_out` bytes.
Normalized from_utf16(const std::vector<UChar>& in, std::size_t max_out, std::string& out,
                      std::string& error) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  // A UTF-16 unit takes at most three bytes: within the limit even then, the
  // text is converted at once; otherwise its length is measured first.
  std::size_t room = in.size() * 3;
  if (room > max_out) {
    u_strToUTF8(nullptr, 0, &len, in.data(), static_cast<int32_t>(in.size()), &st);
    // A length-only call reports U_BUFFER_OVERFLOW_ERROR as its normal result, with len set to the
    // bytes needed.
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) {
      error = std::string("unicode conversion failed: ") + u_errorName(st);
      return Normalized::Failed;
    }
    if (static_cast<std::size_t>(len) > max_out) return Normalized::TooLong;
    st = U_ZERO_ERROR;
    room = static_cast<std::size_t>(len);
  }
  // The extra byte is for the terminator ICU writes; the resize below trims it.
  out.resize(room + 1);
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, in.data(),
              static_cast<int32_t>(in.size()), &st);
  if (U_FAILURE(st)) {
    error = std::string("unicode conversion failed: ") + u_errorName(st);
    return Normalized::Failed;
  }
  out.resize(static_cast<std::size_t>(len));
  return Normalized::Done;
}

}  // namespace

Normalized normalize(std::string_view in, NormForm form, std::size_t max_out, std::string& out,
                     std::string& error) {
  bool ascii = true;
  for (unsigned char b : in) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII text is unchanged by all four forms.
  if (ascii) {
    if (in.size() > max_out) return Normalized::TooLong;
    out.assign(in);
    return Normalized::Done;
  }
  // The bound keeps every size handed to ICU, the output buffer's included, inside int32_t.
  if (in.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    error = "text too long to normalize";
    return Normalized::Failed;
  }
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2* n = nullptr;
  switch (form) {
    case NormForm::Nfc: n = unorm2_getNFCInstance(&st); break;
    case NormForm::Nfd: n = unorm2_getNFDInstance(&st); break;
    case NormForm::Nfkc: n = unorm2_getNFKCInstance(&st); break;
    case NormForm::Nfkd: n = unorm2_getNFKDInstance(&st); break;
  }
  if (U_FAILURE(st) || n == nullptr) {
    error = std::string("unicode normalizer unavailable: ") + u_errorName(st);
    return Normalized::Failed;
  }
  std::vector<UChar> src;
  if (!to_utf16(in, src, error)) return Normalized::Failed;
  // A UTF-16 unit is at least one UTF-8 byte: a result of more units than
  // `max_out` is too long before it is converted back.
  std::vector<UChar> dst(std::min(src.size() * 2 + 16, max_out + 1));
  for (int attempt = 0; attempt < 2; ++attempt) {
    st = U_ZERO_ERROR;
    const int32_t len = unorm2_normalize(n, src.data(), static_cast<int32_t>(src.size()),
                                         dst.data(), static_cast<int32_t>(dst.size()), &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt gets exactly that plus
      // one unit. If that attempt also falls short, the loop ends in the failure after it.
      if (static_cast<std::size_t>(len) > max_out) return Normalized::TooLong;
      dst.resize(static_cast<std::size_t>(len) + 1);
      continue;
    }
    if (U_FAILURE(st)) {
      error = std::string("unicode normalization failed: ") + u_errorName(st);
      return Normalized::Failed;
    }
    dst.resize(static_cast<std::size_t>(len));
    return from_utf16(dst, max_out, out, error);
  }
  error = "unicode normalization failed: buffer size";
  return Normalized::Failed;
}

bool lowercase(std::string_view in, std::size_t max_out, std::string& out) {
  out.clear();
  out.reserve(std::min(in.size(), max_out));
  std::size_t i = 0;
  while (i < in.size()) {
    // The size is checked before each character, so out may pass max_out by one character's result
    // before the loop stops; the check at the end decides the result.
    if (out.size() > max_out) return false;
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_at(in, i, len);
    // i advances by the byte count that decode_at reports for the character.
    i += len;
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode st = U_ZERO_ERROR;
    // Each code point is lowered alone with the root locale ("") into 8 units, which holds the
    // expansion of one character. If ICU fails or returns nothing, the character is copied
    // unchanged.
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &st);
    if (U_FAILURE(st) || n <= 0) {
      append_utf8(out, c);
      continue;
    }
    for (int32_t k = 0; k < n;) {
      UChar32 cp;
      // The UTF-16 result is read back one code point at a time and appended as UTF-8.
      U16_NEXT_UNSAFE(dst, k, cp);
      append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  return out.size() <= max_out;
}

}  // namespace vemo::tokenizer
