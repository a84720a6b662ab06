/*
 * Helpers that turn event-mode parse failures into "{msg} at line L column C" text: they place a
 * byte offset in the text, trim the library's exception text, and find bytes after the top-level
 * value.
 */
#include "bundle/json_events.h"

#include "error/error.h"

namespace vemo::json_events {

std::string at_position(std::string_view text, std::size_t off, std::string_view msg) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < off && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return cat(msg, " at line ", line, " column ", off - line_start);
}

std::string parse_error_text(std::string_view what, const std::string& last_token) {
  // Drops the "[json.exception...] " tag, then the library's own position up to ": ", so only the
  // description remains.
  if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != what.npos) {
    what.remove_prefix(at + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto at = what.find(": "); at != what.npos) what.remove_prefix(at + 2);
  }
  std::string msg(what);
  const std::string echo = cat("; last read: '", last_token, "'");
  if (auto at = msg.find(echo); at != std::string::npos) msg.erase(at, echo.size());
  return msg;
}

std::optional<std::size_t> trailing_at(std::string_view text, std::size_t top_end) {
  for (std::size_t i = top_end; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return i;
  }
  return std::nullopt;
}

}  // namespace vemo::json_events
