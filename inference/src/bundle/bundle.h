// A loaded model bundle: config.json read and tested, weight.bin mapped, and
// every tensor entry decoded into a TensorData. Weights are asked for by name
// and come back as plain floats: raw tensors as the table's own read-only
// array, codebooks dequantised and un-rotated afresh per request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bundle/config.h"
#include "error/error.h"

namespace vemo {

// A reference-counted, read-only array of values; released with its last holder.
// Nothing writes through one once it is shared, so holders may share it freely.
using SharedArray = std::shared_ptr<const std::vector<float>>;

namespace bundle {

// Read-only, shared mapping of a whole file. An empty file has no mapping and
// an empty view. Unmapped when the last holder lets go.
class MappedFile {
 public:
  // Opens, measures (fstat of the opened file) and maps `path`; the file handle
  // is closed before returning, on success and on failure. Errors: Io.
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Drops the pages holding `range` (a part of bytes()) from the process's
  // resident set once their contents have been copied out; reading them again
  // pages them back in from the file. A hint: failure changes nothing.
  void release(std::span<const std::uint8_t> range) const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace bundle

// One decoded tensor entry.
struct TensorData {
  struct Raw {
    std::string dtype;                 // "f32" means single precision, anything else half
    std::vector<std::uint64_t> shape;  // as written; not compared with the data
    SharedArray data;                  // the decoded "data" range; never null
  };

  struct Codebook {
    std::string codebook_share;                // exactly "group": per group; else per channel
    std::vector<std::uint8_t> packed_indices;  // `bits` bits per index, LSB first
    std::vector<float> codebooks;              // [C] decoded "codebook" range
    // [C / L, L] in group mode, [C / (N * L), N, L] in channel mode; L = 2^bits
    std::vector<std::uint64_t> codebook_shape;
    nlohmann::json hadamard;       // the entry's "hadamard", or {}
    std::uint8_t bits = 0;         // 1, 2, 3, 4 or 8
    std::uint64_t group_size = 0;  // rows per group (group mode) or row block (channel mode)
    std::array<std::uint64_t, 2> shape{};  // K, N
    std::uint64_t row_pad = 0;             // carried, read by nothing
  };

  std::variant<Raw, Codebook> value;

  const Raw* raw() const { return std::get_if<Raw>(&value); }
  const Codebook* codebook() const { return std::get_if<Codebook>(&value); }
};

// The result of a weight request. `rotation` is always absent for a bundle
// tensor: stored rotations are undone before the values are returned.
struct LoadedWeight {
  std::optional<std::uint64_t> rotation;
  SharedArray data;  // row-major; never null
};

struct Bundle {
  std::filesystem::path dir;
  ModelConfig model;
  std::optional<std::int64_t> hadamard_seed;  // bundle-wide; wins over entry seeds
  std::string quantization;                   // carried, read by nothing
  std::uint64_t group_size_default = 0;
  std::unordered_map<std::string, TensorData> tensors;
  // Held for the Bundle's life although every tensor owns copies of its bytes
  // (the pages read while decoding are released, so they cost no memory).
  std::shared_ptr<const bundle::MappedFile> mmap;

  // One tensor by exact name. A raw tensor hands out the table's own array
  // (read-only, so no caller can tell it from a copy, and a model holds each
  // weight once); a codebook is dequantised into a fresh array and un-rotated
  // when the entry says a rotation was applied.
  // Dequantise and un-rotate times go to the calling thread's load record.
  // Errors: Format only for a missing name; ShapeMismatch, Quant otherwise.
  Result<LoadedWeight> weight_loaded(std::string_view name) const;

  // The first name whose request succeeds; a Format failure (missing name)
  // moves on to the next name, any other failure is returned at once.
  Result<LoadedWeight> weight_loaded_any(std::span<const std::string> names) const;
};

namespace bundle {

// Reads, tests and decodes the bundle in `dir`. Errors: Format, Io,
// ShapeMismatch, Quant; nothing partial survives a failure.
Result<Bundle> load_bundle(const std::filesystem::path& dir);

// offsets[key] as [start, length] in bytes. Errors: Format.
Result<std::pair<std::uint64_t, std::uint64_t>> offset_pair(const nlohmann::json& offsets,
                                                            std::string_view key);

// View of bytes [start, start + length) of `mapped`. Errors: Format.
Result<std::span<const std::uint8_t>> read_slice(std::span<const std::uint8_t> mapped,
                                                 std::uint64_t start, std::uint64_t length);

// Little-endian IEEE half / single values to floats, exactly. Errors: Format.
Result<std::vector<float>> f16_bytes_to_f32(std::span<const std::uint8_t> bytes);
Result<std::vector<float>> f32_bytes_to_f32(std::span<const std::uint8_t> bytes);

// A codebook tensor to floats: min(K * N, rows covered * N) values.
// Errors: ShapeMismatch, Quant.
Result<std::vector<float>> dequantize(const TensorData::Codebook& tensor);

// `text` between double quotes with \" \\ \t \r \n \0 escaped, and other
// control characters, characters that are not printable and combining marks
// written as \u{hex}.
std::string quote_text(std::string_view text);

namespace detail {
// Scalar half-to-single widening; the vector path must give the same bits.
float f16_to_f32(std::uint16_t h);
// Widen n halves (little-endian byte pairs) into out, choosing the vector path
// at run time.
void widen_f16(const std::uint8_t* bytes, float* out, std::size_t n);
void widen_f16_scalar(const std::uint8_t* bytes, float* out, std::size_t n);
// True when the F16C path is taken.
bool f16c_available();
// out[c] = block[c * l + idx[c]] for c < cols, with AVX2 gathers; needs AVX2
// and cols * l below 2^31.
void channel_row_avx2(const float* block, const std::uint8_t* idx, float* out, std::uint64_t cols,
                      std::uint64_t l);
}  // namespace detail

}  // namespace bundle
}  // namespace vemo
