/*
 * Implements the fixtures that the C interface tests share. It writes bundles whose greedy replies
 * or embedding rows are set in advance, and it owns one model handle. It wraps each export call so
 * the result lands in a zeroed 64 KiB buffer, and it builds the exact result JSON and too-small
 * messages that tests compare against.
 */
#include "capi.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vemo::capi_test {

using nlohmann::json;

TempDir write_chain(const Chain& c) {
  const std::vector<std::string>& added = testing::GEMMA4_SPECIALS;
  testing::Gemma4Shape shape;
  shape.hidden = c.hidden;
  // With a tokenizer the ids are the 256 bytes followed by the specials, so the tensors hold that
  // many rows.
  shape.vocab = c.tokenizer ? 256 + added.size() : kPlainVocab;

  testing::BundleWriter writer = testing::gemma4_bundle(shape, testing::chain_fill(c.first, c.then));
  // Only config.json's vocab_size changes; the tensors keep shape.vocab rows, so the two can be
  // made to disagree.
  if (c.config_vocab) {
    json model = json::parse(writer.config_text())["model"];
    model["vocab_size"] = *c.config_vocab;
    writer.model_json(model);
  }
  TempDir dir = writer.write();
  // The tokenizer goes into the directory the writer created, after the bundle files exist.
  if (c.tokenizer) {
    testing::write_text(dir.path() / "tokenizer.json", testing::byte_tokenizer_json(added));
  }
  return dir;
}

Chain tokenizer_chain(std::uint32_t first, std::optional<std::uint32_t> then) {
  Chain c;
  c.first = first;
  c.then = then;
  return c;
}

Chain plain_chain(std::uint32_t first, std::optional<std::uint32_t> then) {
  Chain c = tokenizer_chain(first, then);
  c.tokenizer = false;
  return c;
}

TempDir write_embedding_table(std::uint64_t hidden, std::uint64_t vocab,
                              const std::vector<std::vector<float>>& rows) {
  testing::Gemma4Shape shape;
  shape.hidden = hidden;
  shape.heads = 1;
  shape.layers = 0;
  shape.vocab = vocab;
  // Every tensor is filled with ones except the embedding, which starts at zeros and takes the
  // given rows, clipped to the tensor's rows and columns.
  auto fill = [&](const std::string& name, std::uint64_t n_rows, std::uint64_t cols) {
    std::vector<float> v(n_rows * cols, 1.0f);
    if (name == testing::GEMMA4_EMBEDDING) {
      std::fill(v.begin(), v.end(), 0.0f);
      for (std::size_t r = 0; r < rows.size() && r < n_rows; ++r) {
        for (std::size_t k = 0; k < rows[r].size() && k < cols; ++k) v[r * cols + k] = rows[r][k];
      }
    }
    return v;
  };
  return testing::gemma4_bundle(shape, fill).write();
}

std::optional<std::string> last_error() {
  const char* e = vemo_last_error();
  if (e == nullptr) return std::nullopt;
  return std::string(e);
}

Model::Model(const TempDir& dir) : m_(vemo_model_init(dir.path().c_str())) {
  // A constructor cannot ASSERT, so the test goes on with a null handle after reporting the load
  // error.
  EXPECT_NE(m_, nullptr) << last_error().value_or("(no error)");
}

Model::~Model() {
  vemo_model_destroy(m_);
}

namespace {
constexpr std::size_t kOutSize = 1 << 16;

Out finish(int rc, const std::vector<char>& buf) {
  // The buffer starts all NUL, so a failed call that writes nothing gives empty text.
  return Out{rc, std::string(buf.data())};
}
}  // namespace

Out complete(VemoModel* m, const char* messages, const char* options, const char* tools) {
  std::vector<char> buf(kOutSize, '\0');
  const int rc = vemo_complete(m, messages, options, tools, buf.data(), buf.size());
  return finish(rc, buf);
}

Out embed(VemoModel* m, const char* input) {
  std::vector<char> buf(kOutSize, '\0');
  const int rc = vemo_embed(m, input, buf.data(), buf.size());
  return finish(rc, buf);
}

Out transcribe(VemoModel* m, const std::vector<std::uint8_t>& pcm) {
  std::vector<char> buf(kOutSize, '\0');
  const int rc = vemo_transcribe(m, pcm.data(), pcm.size(), nullptr, buf.data(), buf.size());
  return finish(rc, buf);
}

std::string completion_json(const std::string& escaped_reply, std::uint64_t tokens) {
  return R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":")" + escaped_reply +
         R"(","segments":[],"success":true,"total_tokens":)" + std::to_string(tokens) + "}";
}

std::string embedding_json(const std::string& numbers) {
  return R"({"data":[{"embedding":[)" + numbers +
         R"(],"index":0,"object":"embedding"}],"object":"list"})";
}

std::string transcription_json(const std::string& text) {
  return R"({"segments":[],"text":")" + text + "\"}";
}

std::string too_small(const std::string& result, std::size_t have) {
  // The need counts the terminating NUL: a 20-byte result reads "need 21".
  return "output buffer too small: need " + std::to_string(result.size() + 1) + ", have " +
         std::to_string(have);
}

CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* p = popen(command.c_str(), "r");
  // A failed popen leaves status at -1 and out empty.
  if (p == nullptr) return r;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) r.out.append(chunk, n);
  // pclose yields the wait status, not the exit code.
  r.status = pclose(p);
  return r;
}

}  // namespace vemo::capi_test
