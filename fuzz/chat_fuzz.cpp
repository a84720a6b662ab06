// Chat templates over turns cut from the input, and reply cleaning.
// Input: [len][family][len][role][len][content]... ; the whole input is also a reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemo::fuzz::Parts in(data, size);
  const std::string family(in.next());
  std::vector<vemo::ChatTurn> turns;
  for (int i = 0; i < 8; ++i) {
    std::string role(in.next());
    std::string content(in.next());
    if (role.empty() && content.empty()) break;
    turns.push_back({std::move(role), std::move(content)});
  }
  (void)vemo::chat::apply_chat_template(family, turns);
  (void)vemo::chat::strip_assistant_visible(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
