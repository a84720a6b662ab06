// Text arguments from the host and reply text on its way out: both must be
// valid UTF-8. An invalid sequence is the "maximal subpart" of Unicode's
// conversion guidance, as the tokenizer's UTF-8 helpers find it; a character
// cut off by the end of the text is "incomplete", not invalid.
#include "tokenizer/text.h"

#include "lib.h"

namespace vemo::ffi {

std::expected<std::string_view, std::string> cstr_to_str(const char* p) {
  if (p == nullptr) return std::unexpected(std::string("null string"));
  const std::string_view s(p);
  const auto fault = tokenizer::first_utf8_fault(s);
  if (!fault) return s;
  if (fault->cut)
    return std::unexpected(cat("incomplete utf-8 byte sequence from index ", fault->at));
  return std::unexpected(
      cat("invalid utf-8 sequence of ", fault->size, " bytes from index ", fault->at));
}

std::string to_valid_utf8(std::string_view s) {
  return tokenizer::utf8_lossy(s);
}

}  // namespace vemo::ffi
