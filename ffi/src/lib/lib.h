// The C interface's own pieces: the handle, the per-thread last-error slot,
// text arguments, the output-buffer protocol, JSON in and out, and the bodies
// of the seven exports. vemo_so.cpp (compiled into libvemo.so itself) only
// forwards the C symbols here; every body below is noexcept and turns any
// failure, an unexpected exception included, into a stored message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "session/session.h"
#include "vemo.h"

// The handle: one heap object holding one built Session.
struct VemoModel {
  vemo::Session session;
};

namespace vemo::ffi {

// ---- last-error slot ------------------------------------------------------

// Empties the calling thread's slot (the first action of every export but
// vemo_last_error).
void clear_error() noexcept;

// Stores `message` as the thread's last error; a message holding a NUL byte is
// stored as "error". Never throws: when the text cannot be stored a fixed
// "out of memory" text is kept instead.
void set_error(std::string_view message) noexcept;

// The thread's stored message, or nullptr.
const char* last_error() noexcept;

// ---- text arguments ---------------------------------------------------------

// The bytes of a C string up to its NUL, borrowed for the duration of the
// call. Errors: "null string", "invalid utf-8 sequence of {} bytes from index
// {}", "incomplete utf-8 byte sequence from index {}".
std::expected<std::string_view, std::string> cstr_to_str(const char* p);

// `s` with every maximal invalid subpart (and a cut-off character at the end)
// replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view s);

// ---- JSON --------------------------------------------------------------------

// One JSON value; the error reads "{description} at line {L} column {C}".
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// A JSON string literal: quotation mark and backslash escaped, control
// characters below 0x20 as \b \f \n \r \t or \u00xx; every other byte as it is.
void append_json_string(std::string& out, std::string_view s);

// A 64-bit value in the shortest digits that read back as it: plain notation
// for decimal exponents -5..15 (".0" on integral values), else d.ddde±x; NaN
// and infinities as null.
void append_json_number(std::string& out, double v);

// ---- requests and results ------------------------------------------------------

// One turn per element, in order: "role" and "content" when they are JSON
// strings, else "user" and the empty text.
std::vector<ChatTurn> read_turns(const nlohmann::json& messages);

// max_tokens (an integer 1..2^64-1, else 16) and temperature (any number, else
// 0.0); text that is not a JSON object gives the defaults.
GenerateParams read_options(std::string_view text);

// The text to embed: the input itself when it is not JSON; a JSON string's
// value; an object's "input" string or the first element of its "input" array
// when that is a string; otherwise the empty text.
std::string select_embedding_text(std::string_view input);

std::string completion_json(const Generation& gen, std::string_view reply);
std::string embedding_json(std::span<const float> values);
std::string transcription_json(std::string_view text);

// ---- output buffer -------------------------------------------------------------

// The buffer protocol: 0 with `text` and a NUL written at the start of `out`,
// or -1 with "null output buffer" / "output buffer too small: need {}, have {}"
// stored and nothing written.
int write_out(char* out, std::size_t out_len, std::string_view text) noexcept;

// ---- export bodies -------------------------------------------------------------

// Turns the exception being handled into the thread's last error: "out of
// memory" for an allocation failure, else "internal error: {what}".
void report_exception() noexcept;

// Runs the body of an export: empties the thread's slot first, and turns any
// exception into a failure, `on_exception` with the message stored.
template <class Body, class R = std::invoke_result_t<Body&>>
R guarded(Body&& body, R on_exception) noexcept {
  clear_error();
  try {
    return body();
  } catch (...) {
    report_exception();
    return on_exception;
  }
}

// The end of a completion: the reply made valid UTF-8, handed to `on_text`
// (when set and free of NUL bytes; the slot is emptied again afterwards), then
// the result object written by the buffer protocol.
int deliver_reply(const Generation& gen, char* out, std::size_t out_len, VemoStreamCallback on_text,
                  void* user_data);

VemoModel* model_init(const char* path) noexcept;
void model_destroy(VemoModel* model) noexcept;
int complete_inner(VemoModel* model, const char* messages_json, const char* options_json,
                   const char* tools_json, char* out, std::size_t out_len,
                   VemoStreamCallback on_text, void* user_data) noexcept;
int embed(VemoModel* model, const char* input, char* out, std::size_t out_len) noexcept;
int transcribe(VemoModel* model, const std::uint8_t* pcm, std::size_t pcm_len, char* out,
               std::size_t out_len) noexcept;

}  // namespace vemo::ffi
