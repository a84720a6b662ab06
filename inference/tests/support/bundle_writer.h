// Test-only writer of model bundles: builds config.json and weight.bin from
// in-memory tensors in a temporary directory, so every test loads exactly the
// bundle it needs. Broken bundles are made with set(), add_entry(),
// append_bytes() and write_files().
//
//   testing::BundleWriter w;
//   w.model({.hidden_size = 4}).add_f32("norm.weight", {4}, values);
//   testing::TempDir dir = w.write();
//   auto b = bundle::load_bundle(dir.path());
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::testing {

// The next value of a SplitMix64 stream whose state is `state`.
inline std::uint64_t splitmix_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A fresh directory under the system temporary folder, removed with all its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The "model" member. Members of `extra` are added as given (optional keys,
// or wrong values for reader tests).
struct ModelSpec {
  std::uint64_t hidden_size = 8;
  std::uint64_t num_layers = 1;
  std::uint64_t num_attention_heads = 2;
  std::uint64_t num_kv_heads = 1;
  std::uint64_t intermediate_size = 16;
  std::uint64_t vocab_size = 32;
  std::uint64_t context_length = 64;
  nlohmann::json extra = nlohmann::json::object();

  nlohmann::json to_json() const;
};

enum class CodebookShare { Group, Channel };

// A codebook entry given index by index. Group mode: `codebooks` holds G runs of
// 2^bits values and `indices` G * group_size * N entries; channel mode: Q * N
// runs and Q * group_size * N entries. Codebook values are stored as halves.
struct CodebookTensor {
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  std::uint8_t bits = 4;
  std::uint64_t group_size = 1;
  CodebookShare share = CodebookShare::Group;
  std::vector<std::uint8_t> indices;  // one per value, packed by the writer
  std::vector<float> codebooks;
  nlohmann::json hadamard = nlohmann::json::object();  // the entry's "hadamard"
};

// How add_quantized stores plain values: rows are cut into groups (or row
// blocks) of `group_size` (0: all K rows), each group (or each column of a
// block) gets 2^bits levels spread evenly between its smallest and largest value.
struct Quantize {
  std::uint8_t bits = 8;
  std::uint64_t group_size = 0;
  CodebookShare share = CodebookShare::Group;
  // Store the values rotated: the loader must undo it. The entry is written with
  // "applied": true and, when given, "seed". The rotation uses the bundle seed
  // when one is set (it wins on load), else `seed`, else no signs.
  bool rotated = false;
  std::optional<std::int64_t> seed;
};

class BundleWriter {
 public:
  // A valid, empty bundle: format marker, version 2, quantization "test",
  // group_size_default 0, the default ModelSpec, no tensors.
  BundleWriter();

  BundleWriter& model(const ModelSpec& spec);
  BundleWriter& model_json(nlohmann::json model);
  // Must be set before rotated tensors are added (they are rotated with it).
  BundleWriter& hadamard_seed(std::optional<std::int64_t> seed);
  BundleWriter& group_size_default(std::uint64_t g);
  // Any top-level member of config.json, replacing the writer's own.
  BundleWriter& set(const std::string& key, nlohmann::json value);
  BundleWriter& erase(const std::string& key);

  BundleWriter& add_f32(const std::string& name, std::vector<std::uint64_t> shape,
                        std::span<const float> values);
  // Values are rounded to the nearest half (ties to even) when stored.
  BundleWriter& add_f16(const std::string& name, std::vector<std::uint64_t> shape,
                        std::span<const float> values);
  BundleWriter& add_codebook(const std::string& name, const CodebookTensor& t);
  // `values` is [k][n]; stored as a codebook tensor as described by `q`.
  BundleWriter& add_quantized(const std::string& name, std::uint64_t k, std::uint64_t n,
                              std::span<const float> values, const Quantize& q);

  // Escape hatches: bytes appended to weight.bin (returns their start) and an
  // entry written exactly as given.
  std::uint64_t append_bytes(std::span<const std::uint8_t> bytes);
  BundleWriter& add_entry(const std::string& name, nlohmann::json entry);

  std::string config_text() const;
  const std::vector<std::uint8_t>& weight_bytes() const { return weight_; }
  TempDir write() const;
  // Writes config.json and weight.bin into an existing directory.
  void write_to(const std::filesystem::path& dir) const;

  // A directory holding exactly the files given (an absent one is not written).
  static TempDir write_files(std::optional<std::string_view> config_json,
                             std::optional<std::span<const std::uint8_t>> weight_bin);

 private:
  nlohmann::json config_;
  std::vector<std::uint8_t> weight_;
  bool rotated_added_ = false;
};

// Nearest half-precision value, ties to even; NaN stays NaN.
std::uint16_t f32_to_f16(float v);
// Exact value of a half (reference for tests, independent of the library).
float f16_to_f32_reference(std::uint16_t h);
// `bits` bits per index, least significant bit first, in one stream.
std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, std::uint8_t bits);

// Blocked rotation as stored in bundles, computed in double precision from the
// definition: rows cut into descending power-of-two tiles; in each tile the
// seeded SplitMix64 signs, then the normalised Hadamard matrix down every
// column (forward); or the Hadamard matrix first and the signs after (inverse).
void rotate_forward(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                    std::optional<std::uint64_t> seed);
void rotate_inverse(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                    std::optional<std::uint64_t> seed);

// The byte-fallback token of byte b: "<0x41>" for 0x41.
std::string byte_token(unsigned b);

// A tokenizer.json with a BPE model over `vocab` (token -> id) and nothing else:
// no added tokens, stages, merges or byte fallback.
nlohmann::json bpe_tokenizer_doc(nlohmann::json vocab);

// Writes `text` to `path` as it is (binary mode), replacing the file.
void write_text(const std::filesystem::path& path, std::string_view text);

// ByteFallback then Fuse: byte tokens become their bytes, invalid runs U+FFFD.
nlohmann::json byte_fallback_decoder();

// A byte-level tokenizer.json: ids 0-255 are the tokens <0x00>..<0xFF> (every
// text encodes byte by byte through byte fallback, no merges), then `added`
// as special added tokens from id 256 on.
std::string byte_tokenizer_json(const std::vector<std::string>& added,
                                const nlohmann::json& decoder = byte_fallback_decoder());

}  // namespace vemo::testing
