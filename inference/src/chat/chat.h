// Chat messages, the four prompt templates and the cleaning of generated
// replies. Pure functions: nothing here fails or keeps state.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vemo {

// One chat message. `role` is compared byte for byte with "system",
// "assistant" and "model"; anything else is a user turn. `content` goes into the
// prompt verbatim.
struct ChatTurn {
  std::string role;
  std::string content;
};

namespace chat {

// Renders the turns with the template chosen by words in the (ASCII-lowercased)
// family: "gemma-4", then "gemma", then "llama", else ChatML. The prompt ends by
// opening the assistant's turn.
std::string apply_chat_template(std::string_view family, std::span<const ChatTurn> turns);

// Removes turn markers, keeps only what follows the reasoning block, and trims
// Unicode white space at both ends.
std::string strip_assistant_visible(std::string_view text);

}  // namespace chat
}  // namespace vemo
