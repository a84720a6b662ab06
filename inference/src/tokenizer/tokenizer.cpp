/*
 * Wraps a loaded tokenizer for the engine. try_load looks for dir/tokenizer.json and passes a
 * parsed tokenizer to wrap, which collects the ids of the known stop markers into stop_ids once;
 * is_stop then scans that list. Encoding turns failures into InvalidParam errors, while decoding
 * falls back to placeholder text, so callers always get a string. The free functions give id and
 * text forms that need no tokenizer file.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <system_error>

#include "tokenizer/text.h"

namespace vemo {

namespace tokenizer {

// Example: ids {5, 12} give "<5><12>"; no ids give the empty string.
std::string decode_placeholders(std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::uint32_t id : ids) out += cat("<", id, ">");
  return out;
}

std::vector<std::uint32_t> encode_naive(std::string_view text, std::uint32_t vocab_size) {
  // An empty text still yields one id, so the prompt is never empty. That id is 1 only when the
  // vocabulary has room for it.
  if (text.empty()) return {vocab_size >= 2 ? 1u : 0u};
  // Keeps the modulo from dividing by zero; with m = 1 every byte maps to 0. Example: vocab_size
  // 10 and byte 'A' (65) give id 5.
  const std::uint32_t m = vocab_size == 0 ? 1u : vocab_size;
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size());
  for (unsigned char b : text) ids.push_back(static_cast<std::uint32_t>(b) % m);
  return ids;
}

}  // namespace tokenizer

Result<std::optional<BundleTokenizer>> BundleTokenizer::try_load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "tokenizer.json";
  std::error_code ec;
  // Follows symbolic links; anything that cannot be examined counts as absent.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::optional<BundleTokenizer>{};
  auto tok = tokenizer::Tokenizer::from_file(path);
  if (!tok) {
    return fail(ErrorKind::Format, cat("tokenizer.json load failed (",
                                       tokenizer::utf8_lossy(path.native()), "): ", tok.error()));
  }
  return std::optional<BundleTokenizer>{wrap(std::move(*tok))};
}

BundleTokenizer BundleTokenizer::wrap(tokenizer::Tokenizer tok) {
  // The tokenizer is held through a shared pointer to const, so copies of a BundleTokenizer share
  // one unmodifiable instance.
  BundleTokenizer out(std::make_shared<const tokenizer::Tokenizer>(std::move(tok)));
  // Appends an id only if it is not already listed, which keeps stop_ids free of duplicates and in
  // first-found order.
  auto add = [&](std::uint32_t id) {
    if (std::find(out.stop_ids.begin(), out.stop_ids.end(), id) == out.stop_ids.end()) {
      out.stop_ids.push_back(id);
    }
  };
  const tokenizer::Tokenizer& t = *out.tok_;
  for (std::string_view marker : tokenizer::STOP_MARKERS) {
    if (auto id = t.token_to_id(marker)) add(*id);
    // A marker's encoded form counts only when it is a single id; a multi-id split would turn
    // ordinary pieces into stops.
    auto ids = t.encode(marker);
    if (ids && ids->size() == 1) add((*ids)[0]);
  }
  for (const tokenizer::AddedToken& a : t.added_tokens()) {
    for (std::string_view marker : tokenizer::STOP_MARKERS) {
      // One content can equal at most one marker, so the inner loop stops at the first match.
      if (a.content == marker) {
        add(a.id);
        break;
      }
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> BundleTokenizer::encode(std::string_view text) const {
  auto ids = tok_->encode(text);
  // The engine's error text is kept and given the InvalidParam kind.
  if (!ids) return fail(ErrorKind::InvalidParam, cat("tokenizer encode failed: ", ids.error()));
  return std::move(*ids);
}

std::string BundleTokenizer::decode_opts(std::span<const std::uint32_t> ids,
                                         bool skip_special_tokens) const {
  auto text = tok_->decode(ids, skip_special_tokens);
  // On failure the ids come back as "<id>" text instead of an error.
  if (!text) return tokenizer::decode_placeholders(ids);
  return std::move(*text);
}

std::optional<std::string> BundleTokenizer::chat_family_hint() const {
  auto has = [&](std::string_view token) { return tok_->token_to_id(token).has_value(); };
  // The order of the tests decides overlapping vocabularies. A ChatML vocabulary that also has
  // <think> is reported as the qwen3 family, and each later test runs only when every earlier
  // marker is absent.
  if (has("<|im_start|>")) return has("<think>") ? "qwen/qwen3-0.6b" : "chatml";
  if (has("<|turn>")) return "gemma/gemma-4-e2b-it";
  if (has("<start_of_turn>")) return "gemma/gemma-3-1b-it";
  if (has("<|eot_id|>")) return "llama";
  return std::nullopt;
}

bool BundleTokenizer::is_stop(std::uint32_t id) const {
  return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

}  // namespace vemo
