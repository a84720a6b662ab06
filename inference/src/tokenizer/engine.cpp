#include "tokenizer/engine.h"

namespace vemo::tokenizer {

struct TokenizerImpl {
  std::vector<AddedToken> added;
};

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

TextResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path&) {
  return std::unexpected(std::string("tokenizer.json reading is not available yet"));
}
TextResult<Tokenizer> Tokenizer::from_json(std::string_view) {
  return std::unexpected(std::string("tokenizer.json reading is not available yet"));
}
TextResult<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view) const {
  return std::unexpected(std::string("not available"));
}
TextResult<std::string> Tokenizer::decode(std::span<const std::uint32_t>, bool) const {
  return std::unexpected(std::string("not available"));
}
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }
std::span<const AddedToken> Tokenizer::added_tokens() const { return impl_->added; }
std::size_t Tokenizer::vocab_size() const { return 0; }

}  // namespace vemo::tokenizer
