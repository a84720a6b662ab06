/*
 * Builds chat prompts and cleans generated replies. apply_chat_template lowers the family once,
 * picks one of four templates by substring, writes every turn through role_word, which maps roles
 * to that template's words, and ends by opening the assistant's turn. strip_assistant_visible
 * removes turn markers, drops the reasoning block and trims Unicode white space with a decoder
 * that never looks at more than four bytes at a time.
 */
#include "chat/chat.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "family/family.h"

namespace vemo::chat {
namespace {

enum class Template { Gemma4, Gemma, Llama, ChatMl };

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The input must already be lowercased. Order matters because "gemma-4" contains "gemma":
// "gemma-4-e2b" must hit the first test to get Gemma4, while "gemma-2" falls through to Gemma.
Template choose(std::string_view lowered) {
  if (contains(lowered, "gemma-4")) return Template::Gemma4;
  if (contains(lowered, "gemma")) return Template::Gemma;
  if (contains(lowered, "llama")) return Template::Llama;
  return Template::ChatMl;
}

std::string_view role_word(Template t, std::string_view role) {
  // "assistant" and "model" are treated alike, so a history written for one template still renders
  // under another.
  const bool assistant = role == "assistant" || role == "model";
  const bool system = role == "system";
  switch (t) {
    case Template::Gemma4:
      return assistant ? "model" : system ? "system" : "user";
    case Template::Gemma:
      // Gemma has no system role: system text rides in a user turn.
      return assistant ? "model" : "user";
    case Template::Llama:
    case Template::ChatMl:
      return assistant ? "assistant" : system ? "system" : "user";
  }
  // Reached only for a value outside the four enumerators.
  return "user";
}

// Copies the text between matches in one pass, so "a<|im_end|>b" becomes "ab". The marker must be
// non-empty, or the search never advances.
void remove_all(std::string& s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(marker, from)) != std::string::npos; from = at + marker.size()) {
    out.append(s, from, at - from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// U8_NEXT and U8_PREV give a negative value for malformed bytes, so trimming stops at them.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// A UTF-8 sequence is at most this long; the ICU macros take 32-bit offsets,
// so each character is decoded inside a window of this size around it and
// texts of any length are handled.
constexpr std::size_t kMaxSequence = 4;

// Forward, each character is decoded from a window of at most four bytes at begin, and next
// becomes its length, e.g. U+3000 (three bytes) moves begin by 3. Backward, the window is the up
// to four bytes before end, and U8_PREV moves prev back to the start of the last character, so end
// becomes from + prev. A text made only of white space ends with begin == end and gives an empty
// view.
std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto window = static_cast<int32_t>(std::min(s.size() - begin, kMaxSequence));
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(p + begin, next, window, c);
    if (!is_white_space(c)) break;
    begin += static_cast<std::size_t>(next);
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t from = end - std::min(end - begin, kMaxSequence);
    auto prev = static_cast<int32_t>(end - from);
    UChar32 c;
    U8_PREV(p + from, 0, prev, c);
    if (!is_white_space(c)) break;
    end = from + static_cast<std::size_t>(prev);
  }
  return s.substr(begin, end - begin);
}

}  // namespace

// Turn content is inserted verbatim, and the open assistant turn at the end makes generation
// continue as the reply.
std::string apply_chat_template(std::string_view family, std::span<const ChatTurn> turns) {
  const std::string lowered = family::ascii_lower(family);
  const Template t = choose(lowered);
  std::string out;
  switch (t) {
    case Template::Gemma4:
      out += "<bos>";
      for (const ChatTurn& turn : turns) {
        out += "<|turn>";
        out += role_word(t, turn.role);
        out += '\n';
        out += turn.content;
        out += "<turn|>\n";
      }
      out += "<|turn>model\n";
      break;
    case Template::Gemma:
      out += "<bos>";
      for (const ChatTurn& turn : turns) {
        out += "<start_of_turn>";
        out += role_word(t, turn.role);
        out += '\n';
        // Gemma's system turns arrive as user turns, so the prefix keeps them recognisable.
        if (turn.role == "system") out += "System: ";
        out += turn.content;
        out += "<end_of_turn>\n";
      }
      out += "<start_of_turn>model\n";
      break;
    case Template::Llama:
      out += "<|begin_of_text|>";
      for (const ChatTurn& turn : turns) {
        out += "<|start_header_id|>";
        out += role_word(t, turn.role);
        out += "<|end_header_id|>\n\n";
        out += turn.content;
        out += "<|eot_id|>";
      }
      out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
      break;
    case Template::ChatMl:
      for (const ChatTurn& turn : turns) {
        out += "<|im_start|>";
        out += role_word(t, turn.role);
        out += '\n';
        out += turn.content;
        out += "<|im_end|>\n";
      }
      out += "<|im_start|>assistant\n";
      // Qwen3 reasons before answering unless handed an empty reasoning block.
      if (contains(lowered, "qwen3")) out += "<think>\n\n</think>\n\n";
      break;
  }
  return out;
}

std::string strip_assistant_visible(std::string_view text) {
  std::string s(text);
  // Only the ChatML and Gemma-4 markers are removed here.
  for (std::string_view marker : {"<|im_end|>", "<|im_start|>", "<turn|>", "<|turn>"}) {
    remove_all(s, marker);
  }
  std::string_view rest = s;
  // The last closing tag wins, so "<think>plan</think> Hi" keeps " Hi", which trimming turns into
  // "Hi". If the reply has an opening tag but no closing one, only the text after the first
  // opening tag is kept.
  if (const auto close = rest.rfind("</think>"); close != std::string_view::npos) {
    rest.remove_prefix(close + std::string_view("</think>").size());
  } else if (const auto open = rest.find("<think>"); open != std::string_view::npos) {
    rest.remove_prefix(open + std::string_view("<think>").size());
  }
  return std::string(trim_unicode_space(rest));
}

}  // namespace vemo::chat
