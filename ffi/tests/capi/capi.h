// Helpers of the C interface tests: fixture bundles whose greedy replies are
// known in advance, a handle that frees itself, and readers of the last error.
// Everything here reaches the engine through libvemo.so's seven exports only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_writer.h"
#include "support/gemma4_bundle.h"
#include "vemo.h"

namespace vemo::capi_test {

using testing::TempDir;

// Ids of the byte-level tokenizer's special tokens (GEMMA4_SPECIALS).
inline constexpr std::uint32_t kTurnEnd = 258;  // "<turn|>", the stop token
// Vocabulary of bundles without a tokenizer; id 0 stops a generation there.
inline constexpr std::uint64_t kPlainVocab = 8;

// A bundle whose layers leave the residual stream unchanged (zero output and
// down projections), so the next token depends only on the current one: every
// ordinary token leads to `first`, and `first` leads to `then` (or to itself
// when `then` is absent). The prompt always ends in an ordinary token, so a
// greedy reply is `first`, then `then`.
struct Chain {
  bool tokenizer = true;
  std::uint32_t first = 'H';
  std::optional<std::uint32_t> then = kTurnEnd;
  std::uint64_t hidden = 8;
  // A vocabulary size for config.json other than the tensors'.
  std::optional<std::uint64_t> config_vocab;
};
TempDir write_chain(const Chain& chain);

// Chains with the byte-level tokenizer (ids are bytes, then the specials) and
// without one (ids are bytes modulo kPlainVocab).
Chain tokenizer_chain(std::uint32_t first, std::optional<std::uint32_t> then);
Chain plain_chain(std::uint32_t first, std::optional<std::uint32_t> then);

// A bundle without tokenizer (ids are bytes modulo `vocab`) whose embedding
// row r holds rows[r] (rows beyond the list hold zeros); no layers.
TempDir write_embedding_table(std::uint64_t hidden, std::uint64_t vocab,
                              const std::vector<std::vector<float>>& rows);

// The thread's last error as a copy, or nullopt when the slot is empty.
std::optional<std::string> last_error();

// Owns one handle; fails the current test when the bundle does not load.
class Model {
 public:
  explicit Model(const TempDir& dir);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  operator VemoModel*() const { return m_; }  // NOLINT: passes straight to the C calls

 private:
  VemoModel* m_ = nullptr;
};

// A call's result code and output text (the buffer up to its first NUL).
struct Out {
  int rc = 0;
  std::string text;
};
Out complete(VemoModel* m, const char* messages, const char* options = nullptr,
             const char* tools = nullptr);
Out embed(VemoModel* m, const char* input);
Out transcribe(VemoModel* m, const std::vector<std::uint8_t>& pcm);

// The completion result object for a reply.
std::string completion_json(const std::string& escaped_reply, std::uint64_t tokens);
// The embedding result object for its numbers as written ("1.0,-2.5").
std::string embedding_json(const std::string& numbers);
// The transcription result object for a text.
std::string transcription_json(const std::string& text);
// The last error of a call whose result does not fit in `have` bytes.
std::string too_small(const std::string& result, std::size_t have);

// Runs a shell command: its standard output and its wait status (-1 when it
// could not be started or waited for).
struct CommandOutput {
  std::string out;
  int status = -1;
};
CommandOutput run_command(const std::string& command);

inline constexpr const char* kHello = R"([{"role":"user","content":"Hello"}])";

}  // namespace vemo::capi_test
