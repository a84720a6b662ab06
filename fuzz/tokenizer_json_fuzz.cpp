// A tokenizer.json document, then encode and decode of a text and of ids cut
// from the rest of the input. Input: [len][tokenizer.json][len][text][ids...].
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "tokenizer/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemo::fuzz::Parts in(data, size);
  const auto json = in.next();
  const auto text = in.next();
  const auto ids = vemo::fuzz::ids_of(in.rest());
  auto tok = vemo::tokenizer::Tokenizer::from_json(json);
  if (!tok) return 0;
  if (auto enc = tok->encode(text)) {
    (void)tok->decode(*enc, false);
    (void)tok->decode(*enc, true);
  }
  (void)tok->decode(ids, false);
  (void)tok->token_to_id(text);
  return 0;
}
