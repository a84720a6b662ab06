#include "chat/chat.h"
#include "session/session.h"

namespace vemo {

std::vector<std::uint32_t> Session::encode_chat(std::span<const ChatTurn> turns) const {
  std::string family(model_id);
  // Gemma-4 ids keep their own template whatever the vocabulary suggests.
  if (model_id.find("gemma-4") == std::string_view::npos && tokenizer) {
    if (auto hint = tokenizer->chat_family_hint()) family = std::move(*hint);
  }
  return encode_text(chat::apply_chat_template(family, turns));
}

std::vector<std::uint32_t> Session::encode_text(std::string_view text) const {
  if (tokenizer) {
    auto ids = tokenizer->encode(text);
    if (ids && !ids->empty()) return std::move(*ids);
  }
  // The vocabulary size is taken as a 32-bit count, as the byte encoder wants.
  return ::vemo::tokenizer::encode_naive(text, static_cast<std::uint32_t>(config.vocab_size));
}

std::string Session::decode_tokens(std::span<const std::uint32_t> ids) const {
  if (!tokenizer) return ::vemo::tokenizer::decode_placeholders(ids);
  return chat::strip_assistant_visible(tokenizer->decode_opts(ids, false));
}

}  // namespace vemo
