// Arbitrary bytes through the two real tokenizers of the shared fixtures:
// encode the input as text, decode it as ids, look it up as a token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tokenizer/engine.h"

namespace {

const std::vector<vemo::tokenizer::Tokenizer>& tokenizers() {
  static const std::vector<vemo::tokenizer::Tokenizer> all = [] {
    std::vector<vemo::tokenizer::Tokenizer> out;
    for (const char* name : {"qwen3", "gemma3"}) {
      const std::string path = std::string(VEMO_FIXTURES_DIR) + "/tokenizers/" + name + "/tokenizer.json";
      auto tok = vemo::tokenizer::Tokenizer::from_file(path);
      if (!tok) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), tok.error().c_str());
        std::abort();
      }
      out.push_back(std::move(*tok));
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = vemo::fuzz::ids_of(text);
  for (const auto& tok : tokenizers()) {
    if (auto enc = tok.encode(text)) (void)tok.decode(*enc, false);
    (void)tok.decode(ids, false);
    (void)tok.decode(ids, true);
    (void)tok.token_to_id(text);
  }
  return 0;
}
