// Our own reader and runner of the tokenizer.json format: BPE models with the
// added-token table, normalizers, pre-tokenizers and decoders that the model
// families we load ship. Failures come back as display texts; the wrapper in
// tokenizer.h turns them into engine errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::tokenizer {

template <class T>
using TextResult = std::expected<T, std::string>;

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

struct TokenizerImpl;

// A loaded tokenizer. Immutable after loading; every member is safe to call
// from several threads at once.
class Tokenizer {
 public:
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  static TextResult<Tokenizer> from_file(const std::filesystem::path& path);
  static TextResult<Tokenizer> from_json(std::string_view json);

  // Ids of `text`, no special tokens added. Fails on text that is not UTF-8
  // and on pattern-engine failures.
  TextResult<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // Unknown ids are dropped; special added tokens are dropped only when asked.
  TextResult<std::string> decode(std::span<const std::uint32_t> ids,
                                 bool skip_special_tokens) const;
  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The added-token table in file order.
  std::span<const AddedToken> added_tokens() const;
  // Number of entries of the model's own vocabulary.
  std::size_t vocab_size() const;

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
  std::unique_ptr<TokenizerImpl> impl_;
};

}  // namespace vemo::tokenizer
