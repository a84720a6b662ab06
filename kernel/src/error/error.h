// EngineError: the one error value of the whole system, carried upward as a
// value (Result<T>) from the kernels through the engine to the C interface,
// which is the only place that turns it into text.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vemo {

enum class ErrorKind : std::uint8_t {
  Io = 0,
  Format = 1,
  ShapeMismatch = 2,
  Quant = 3,
  UnsupportedFamily = 4,
  Cloud = 5,  // part of the type; nothing in the system produces it
  InvalidParam = 6,
  Unsupported = 7,
};

// An operating-system I/O failure: either an errno value or a text of its own
// (e.g. a file that is not valid UTF-8).
struct IoError {
  int os_code = 0;   // errno; 0 when `text` is the whole description
  std::string text;  // used only when os_code is 0

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
};

struct EngineError {
  ErrorKind kind;
  std::string message;

  // Display text: the kind's template with the message written unchanged.
  std::string fmt() const;

  // The only producer of Io errors: "{description} (os error {n})" for an errno,
  // or the error's own text.
  static EngineError from(const IoError& io);
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = Result<void>;

// The display prefix of a kind ("io", "shape mismatch", ...).
std::string_view kind_word(ErrorKind kind);

// Thread-safe description of an errno value.
std::string os_error_text(int code);

namespace detail {

void append_float(std::string& out, double v, bool single);

template <class T>
void append_one(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<U, float>) {
    append_float(out, v, true);
  } else if constexpr (std::is_same_v<U, double>) {
    append_float(out, v, false);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else {
    static_assert(sizeof(U) == 0, "cat: unsupported argument type");
  }
}

}  // namespace detail

// Message builder: concatenates texts and numbers. Integers in decimal, floats
// in the shortest digits that read back as the same value, without exponent
// ("1", "0.000001", "NaN", "inf").
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append_one(out, args), ...);
  return out;
}

inline std::unexpected<EngineError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(EngineError{kind, std::move(message)});
}

// Checked size arithmetic for shape tests: false on 64-bit overflow.
inline bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace vemo

// Propagates the error of a Result-returning expression, else yields its value.
#define VEMO_TRY(var, expr)                                   \
  auto var##_result_ = (expr);                                \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

#define VEMO_TRY_STATUS(expr)                                 \
  do {                                                        \
    auto vemo_status_ = (expr);                               \
    if (!vemo_status_) return std::unexpected(std::move(vemo_status_.error())); \
  } while (0)

// Internal invariants only; never for data from a bundle, a request or a caller.
#define VEMO_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) ::vemo::detail_check_failed(#cond, __FILE__, __LINE__);      \
  } while (0)

namespace vemo {
[[noreturn]] void detail_check_failed(const char* cond, const char* file, int line);
}
