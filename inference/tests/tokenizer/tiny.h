// Small hand-written tokenizer.json documents for the engine tests: a BPE
// model over a listed vocabulary (token id = position in the list) plus every
// printable ASCII character, to which a test adds the stages it exercises.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_writer.h"
#include "tokenizer/engine.h"

namespace vemo::tokenizer::testing {

using nlohmann::json;

struct Tiny {
  std::vector<std::string> vocab;
  json doc;

  // `words` get ids 0..n-1; printable ASCII characters not among them follow.
  // By default a word that is in the vocabulary is taken whole, so the ids
  // show how the text was cut before the model.
  explicit Tiny(std::vector<std::string> words, bool with_ascii = true) : vocab(std::move(words)) {
    if (with_ascii) {
      for (char ch = 0x20; ch < 0x7F; ++ch) {
        const std::string s(1, ch);
        if (index(s) < 0) vocab.push_back(s);
      }
    }
    json v = json::object();
    for (std::size_t k = 0; k < vocab.size(); ++k) v[vocab[k]] = k;
    doc = vemo::testing::bpe_tokenizer_doc(std::move(v));
    doc["model"]["ignore_merges"] = true;
  }

  int index(const std::string& token) const {
    for (std::size_t k = 0; k < vocab.size(); ++k) {
      if (vocab[k] == token) return static_cast<int>(k);
    }
    return -1;
  }

  std::uint32_t id(const std::string& token) const {
    const int k = index(token);
    EXPECT_GE(k, 0) << "not in the test vocabulary: " << token;
    return static_cast<std::uint32_t>(k);
  }

  void add_token(std::uint32_t id, const std::string& content, json flags = json::object()) {
    json t = {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
              {"rstrip", false}, {"normalized", false}, {"special", false}};
    for (auto& [k, v] : flags.items()) t[k] = v;
    doc["added_tokens"].push_back(t);
  }

  Tokenizer load() const {
    auto tok = Tokenizer::from_json(doc.dump());
    if (!tok) {
      ADD_FAILURE() << "load failed: " << tok.error();
      std::abort();
    }
    return std::move(*tok);
  }

  // Ids of `tokens` (each must be in the vocabulary).
  std::vector<std::uint32_t> ids(const std::vector<std::string>& tokens) const {
    std::vector<std::uint32_t> out;
    for (const auto& t : tokens) out.push_back(id(t));
    return out;
  }
};

inline std::vector<std::uint32_t> encode_ok(const Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  EXPECT_TRUE(ids.has_value()) << "encode failed for \"" << text
                               << "\": " << (ids ? "" : ids.error());
  return ids ? *ids : std::vector<std::uint32_t>{};
}

// A code point as U+XXXX, for messages.
inline std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

inline std::string load_error(const json& doc) {
  auto tok = Tokenizer::from_json(doc.dump());
  EXPECT_FALSE(tok.has_value()) << "expected a load failure";
  return tok ? std::string() : tok.error();
}

}  // namespace vemo::tokenizer::testing
