// The per-thread last-error slot. Each thread has its own, so no lock is
// needed and one thread never sees another's failure; the text is freed when
// the thread ends (the destructor is registered on the thread's first use).
#include <optional>

#include "lib.h"

namespace vemo::ffi {
namespace {

thread_local std::optional<std::string> LAST_ERROR;
// Kept instead of a text that could not be stored; static storage, never freed.
thread_local const char* last_error_fixed = nullptr;

}  // namespace

void clear_error() noexcept {
  LAST_ERROR.reset();
  last_error_fixed = nullptr;
}

void set_error(std::string_view message) noexcept {
  clear_error();
  // The host reads the text as a C string: an inner NUL would cut it short and
  // could hide what follows, so such a message is not stored at all.
  if (message.find('\0') != std::string_view::npos) message = "error";
  try {
    LAST_ERROR.emplace(message);
  } catch (...) {
    last_error_fixed = "out of memory";
  }
}

const char* last_error() noexcept {
  if (LAST_ERROR) return LAST_ERROR->c_str();
  return last_error_fixed;
}

}  // namespace vemo::ffi
