// Writes the seed corpora of the fuzz targets from the test fixtures: run it
// by hand (scripts/fuzz.sh --seeds) after a fixture or an input format changes,
// and commit what it writes under fuzz/corpus/.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "session/forward_fixtures.h"
#include "session/tiny_bundles.h"
#include "support/gemma4_bundle.h"

namespace {

namespace fs = std::filesystem;
using vemo::test::TinyBundle;

// Writes the 4-byte little-endian length that Parts::next in fuzz_input.h reads, then the bytes
// themselves: "hi" becomes 02 00 00 00 'h' 'i'. The length is cut to 32 bits by the cast.
std::string part(std::string_view bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + std::string(bytes);
}

// Each id becomes 4 little-endian bytes, the layout that ids_of reads back: 257 becomes 01 01 00
// 00. An empty list gives an empty string.
std::string ids(std::initializer_list<std::uint32_t> list) {
  std::string out;
  for (std::uint32_t v : list) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

// Creates the folder first, so a seed can go into a corpus folder that does not exist yet. An
// existing file of the same name is replaced.
void put(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file as raw bytes. A file that cannot be opened yields an empty string, because the
// stream iterator starts at its end.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The row's position in MODEL_REGISTRY, as the single leading byte of a bundle seed. An id that is
// not found gives 0, the same byte as the first row.
std::uint8_t registry_index(std::string_view id) {
  const auto& rows = vemo::session::MODEL_REGISTRY;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return static_cast<std::uint8_t>(i);
  }
  return 0;
}

// Maps every tensor value through fmod(v * 0.37, 1) - 0.5. fmod keeps the sign of v, so results
// lie in (-1.5, 0.5): 2 gives 0.24 and -2 gives -1.24.
TinyBundle small(TinyBundle b) {
  for (auto& [name, values] : b.tensors) {
    for (float& v : values) v = std::fmod(v * 0.37f, 1.0f) - 0.5f;
  }
  return b;
}

}  // namespace

// The C interface target's model: Gemma-4 rules, a byte-level tokenizer, and
// layers that leave the residual stream alone, so that every ordinary token is
// followed by 'H' and 'H' by the end-of-turn marker: any request's reply is
// two tokens long, whatever max_tokens says, and no input runs long.
void write_ffi_bundle(const fs::path& dir) {
  vemo::testing::write_gemma4_chat_bundle(
      dir, {}, vemo::testing::chain_fill('H', vemo::testing::GEMMA4_TURN_END));
}

// Takes exactly two paths and exits with 2 otherwise. The C interface bundle is written before any
// corpus file.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <C interface bundle folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  write_ffi_bundle(argv[2]);
  TinyBundle neutral = vemo::test::neutral_attention();
  // Overrides the head count that neutral_attention() carries, before small() copies the bundle
  // into the fixture list.
  neutral.model["num_attention_heads"] = 4;
  const std::vector<std::string> gemma_markers = {"<|turn>", "<turn|>", "<eos>"};
  const std::vector<std::string> chatml_markers = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
  // One seed source. Its name becomes the file name in both the config_fuzz and bundle_fuzz
  // corpora.
  struct Fixture {
    std::string name;
    TinyBundle bundle;
    std::string id;
    std::vector<std::string> markers;  // empty: no tokenizer.json
  };
  std::vector<Fixture> fixtures = {
      {"attention", small(neutral), "lfm/lfm2-1.2b", {}},
      {"gemma4", small(vemo::test::gemma4()), "gemma/gemma-4-e2b-it", gemma_markers},
      {"conv_moe", small(vemo::test::conv_moe()), "lfm/lfm2-8b-a1b", chatml_markers},
      {"delta_net", small(vemo::test::delta_net()), "qwen/qwen3.5-0.8b", {}},
      {"every_kind", small(vemo::test::every_kind()), "qwen/qwen3-0.6b", chatml_markers},
  };
  // The marker set alternates with the list's current size. With five fixed entries, the first
  // forward fixture (size 5, odd) gets ChatML markers, the next gets Gemma markers, and so on.
  for (auto& f : vemo::test::forward_fixtures()) {
    std::vector<std::string> markers = fixtures.size() % 2 == 0 ? gemma_markers : chatml_markers;
    fixtures.push_back({"forward_" + f.name, std::move(f.bundle), f.model_id, std::move(markers)});
  }
  // Each bundle is written to a temporary folder and read back, so each seed holds exactly the
  // bytes the bundle writer produces.
  for (const auto& f : fixtures) {
    const vemo::testing::TempDir dir = f.bundle.write();
    const std::string config = read(dir.path() / "config.json");
    const std::string weight = read(dir.path() / "weight.bin");
    const std::string tok = f.markers.empty() ? "" : vemo::test::tokenizer_json(f.markers);
    put(root / "config_fuzz", f.name, config);
    // Bundle seed layout: [registry byte][len][config][len][weight][tokenizer.json as the rest].
    // With no markers the rest is empty.
    put(root / "bundle_fuzz", f.name,
        std::string(1, static_cast<char>(registry_index(f.id))) + part(config) + part(weight) +
            tok);
  }
  const std::string tok = vemo::test::tokenizer_json(gemma_markers);
  // Follows the tokenizer_json_fuzz layout: a length-prefixed JSON, a length-prefixed text, then
  // raw ids taken from the rest.
  put(root / "tokenizer_json_fuzz", "byte_level",
      part(tok) + part("<|turn>user\nhello <0x41> wörld<turn|>") + ids({0, 65, 256, 257, 9999}));
  // tokenizer_real_fuzz uses its whole input as text, so these seeds carry no length prefixes.
  put(root / "tokenizer_real_fuzz", "english", "Hello, world! It's a test of 42 tokens.\n");
  put(root / "tokenizer_real_fuzz", "mixed",
      "日本語 テキスト ü ß 😀 <|im_start|> <start_of_turn>\t\t  \n\n");
  // A model id followed by alternating role and content parts, each with its own length prefix.
  put(root / "chat_fuzz", "gemma4",
      part("gemma/gemma-4-e2b-it") + part("system") + part("be brief") + part("user") + part("hi"));
  put(root / "chat_fuzz", "chatml",
      part("qwen/qwen3-0.6b") + part("user") + part("hi") + part("assistant") +
          part("<think>hmm</think> hello<|im_end|>"));
  put(root / "chat_fuzz", "gemma", part("gemma/gemma-3-1b-it") + part("model") + part("ok"));
  // C interface: [flags][messages][options][tools][embedding input][pcm...]
  put(root / "ffi_fuzz", "complete",
      std::string(1, '\0') + part(R"([{"role":"user","content":"Hello"}])") +
          part(R"({"max_tokens":3,"temperature":0.5})") + part("[]") + part("plain text") +
          std::string("\x01\x00\xff\xff", 4));
  // Besides its leading flags byte, this seed carries a message with a numeric role, options that
  // are not JSON, and "null" tools. After the embedding input it ends in two PCM bytes.
  put(root / "ffi_fuzz", "stream",
      std::string(1, '\x04') + part(R"([{"role":"system","content":"be brief"},{"role":7}])") +
          part("not json") + part("null") + part(R"({"input":["a","b"]})") + "\x00\x80");
  // Parts that are an unclosed brace, empty, an empty object and a bare number, followed by a
  // single trailing PCM byte.
  put(root / "ffi_fuzz", "errors",
      std::string(1, '\x0b') + part("{") + part("") + part("{}") + part("42") + "\x01");
  return 0;
}
