// The engine's view of a bundle's optional tokenizer.json: loading when
// present, the stop-token ids that end a generation, prompt encoding, decoding
// that never fails, and a chat-family guess from the special tokens. The free
// functions serve bundles without a usable tokenizer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "tokenizer/engine.h"

namespace vemo {

namespace tokenizer {

// End-of-turn and end-of-text markers of the families we know, in the order
// in which their ids are collected.
inline constexpr std::array<std::string_view, 8> STOP_MARKERS = {
    "<|im_end|>",    "<|endoftext|>", "<|eot_id|>", "</s>",
    "<end_of_turn>", "<turn|>",       "<eos>",      "<|end|>",
};

// "<{id}>" per id, joined without separator.
std::string decode_placeholders(std::span<const std::uint32_t> ids);

// One id per UTF-8 byte (byte modulo vocab_size, or modulo 1 when it is 0);
// the empty text gives the single id 1 (vocab_size >= 2) or 0.
std::vector<std::uint32_t> encode_naive(std::string_view text, std::uint32_t vocab_size);

}  // namespace tokenizer

class BundleTokenizer {
 public:
  // Absent (no error) when dir/tokenizer.json is not a regular file; a Format
  // error when the file does not load.
  static Result<std::optional<BundleTokenizer>> try_load(const std::filesystem::path& dir);

  // Collects the stop ids; never fails.
  static BundleTokenizer wrap(tokenizer::Tokenizer tok);

  // No special tokens added; InvalidParam when the text cannot be encoded.
  // An empty result is returned as it is.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;

  // Never fails: a decoding failure gives the placeholder text of the ids.
  std::string decode_opts(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // One of "qwen/qwen3-0.6b", "chatml", "gemma/gemma-4-e2b-it",
  // "gemma/gemma-3-1b-it", "llama", or absent.
  std::optional<std::string> chat_family_hint() const;

  bool is_stop(std::uint32_t id) const;

  const tokenizer::Tokenizer& inner() const { return *tok_; }

  // No duplicates, in the order first found.
  std::vector<std::uint32_t> stop_ids;

 private:
  explicit BundleTokenizer(std::shared_ptr<const tokenizer::Tokenizer> tok)
      : tok_(std::move(tok)) {}

  std::shared_ptr<const tokenizer::Tokenizer> tok_;
};

}  // namespace vemo
