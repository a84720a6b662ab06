// The byte-pair-encoding model: vocabulary, ranked merges, and the merge loop
// that turns one pre-tokenized word into ids. The loop keeps the candidate
// merges in a priority queue (lowest rank, then leftmost), so a word of n
// characters costs O(n log n) however long it is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/engine.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/json_scan.h"

namespace vemo::tokenizer {

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix;  // empty: none
  std::string end_of_word_suffix;         // empty: none
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class Bpe {
 public:
  // Reads the "vocab" object at the cursor.
  bool read_vocab(json::Cursor& c);
  // Options first: the continuing-subword prefix shapes the merged tokens.
  void set_options(BpeOptions options) { opt_ = std::move(options); }
  // Reads the "merges" array at the cursor; the vocabulary must be read first.
  bool read_merges(json::Cursor& c);
  void clear_merges() { merges_ = PairMap(); }
  // Call once after the vocabulary and merges are read.
  void finish();

  struct Symbol {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    bool dead;
  };
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t new_id;
  };
  // Working memory of one encode call, reused from word to word.
  struct Scratch {
    std::vector<Symbol> symbols;
    std::vector<Candidate> heap;
    std::string piece;
  };

  // Appends the ids of one word, which may add at most `max_ids` of them: a
  // word that could make more fails before any work.
  TextResult<void> tokenize(std::string_view word, std::size_t max_ids,
                            std::vector<std::uint32_t>& out, Scratch& scratch) const;

  const std::uint32_t* find(std::string_view token) const { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  std::size_t size() const { return vocab_.size(); }

 private:
  // The most symbols, and so ids, that `word` can make: one per character,
  // or one per byte of a character that falls back to byte tokens, each
  // carrying the continuing-subword prefix.
  std::uint64_t most_symbols(std::string_view word) const {
    return static_cast<std::uint64_t>(word.size()) * (1 + opt_.continuing_subword_prefix.size()) +
           opt_.end_of_word_suffix.size();
  }

  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }
  bool add_merge(json::Cursor& c, std::string_view a, std::string_view b, std::uint32_t rank,
                 std::string& scratch);

  StrMap vocab_;
  struct IdEntry {
    std::uint32_t off;
    std::uint32_t len1;  // length plus one; 0 marks an id without a token
  };
  ZeroedArray<IdEntry> dense_ids_;  // id -> token text, when the ids are dense
  PairMap sparse_ids_;              // id -> (arena offset, length) otherwise
  PairMap merges_;                  // (left id, right id) -> (rank, merged id)
  BpeOptions opt_;
  std::array<std::int64_t, 256> byte_ids_{};   // "<0xXX>" ids, -1 when absent
  std::array<std::int64_t, 128> ascii_ids_{};  // single ASCII characters, -1 when absent
  bool all_bytes_ = false;
};

}  // namespace vemo::tokenizer
