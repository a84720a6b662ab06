/*
 * Renders errors as text. kind_word names each ErrorKind, fmt puts that word before the message,
 * and from turns an IoError into an Io error, using the system's text when the code is nonzero.
 * Also holds a fixed-notation float formatter and the failure path of internal checks.
 */
#include "error/error.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemo {

std::string_view kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "io";
    case ErrorKind::Format: return "format";
    case ErrorKind::ShapeMismatch: return "shape mismatch";
    case ErrorKind::Quant: return "quant";
    case ErrorKind::UnsupportedFamily: return "unsupported family";
    case ErrorKind::Cloud: return "cloud";
    case ErrorKind::InvalidParam: return "invalid param";
    case ErrorKind::Unsupported: return "unsupported";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string EngineError::fmt() const {
  std::string out(kind_word(kind));
  out += ": ";
  out += message;
  return out;
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf; both are
  // safe to read from any thread.
  const char* text = strerror_r(code, buf, sizeof buf);
  // A null result gives a fallback text that names the code.
  return text ? std::string(text) : cat("Unknown error ", code);
}

EngineError EngineError::from(const IoError& io) {
  if (io.os_code != 0) {
    // For os_code 2 this gives the system text followed by " (os error 2)".
    return EngineError{ErrorKind::Io, cat(os_error_text(io.os_code), " (os error ", io.os_code, ")")};
  }
  return EngineError{ErrorKind::Io, io.text};
}

namespace detail {

void append_float(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation of the largest double needs over 300 digits, so the buffer leaves ample room.
  char buf[512];
  // Without a precision, to_chars prints the shortest digits that round-trip, so single shows the
  // float's own digits rather than those of the widened double.
  std::to_chars_result r = single
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace detail

// Prints the failed condition with its file and line, then aborts without unwinding.
[[noreturn]] void detail_check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "vemo: internal check failed: %s (%s:%d)\n", cond, file, line);
  std::abort();
}

}  // namespace vemo
