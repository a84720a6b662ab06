/*
 * Builds model bundles for tests. BundleWriter keeps a JSON config and a growing byte buffer for
 * weight.bin, and each add_* method appends bytes and records an entry whose offsets are [start,
 * length] pairs into that buffer. add_quantized can rotate values with the blocked Hadamard
 * helpers, quantises each row group or column block onto evenly spaced half-precision levels, and
 * hands the result to add_codebook, which packs the indices and appends them before the codebooks.
 * write() puts both files into a fresh TempDir, which deletes the directory when it is destroyed.
 * hadamard_seed must be called before any rotated tensor is added, because those tensors are
 * rotated with the seed in force when they are added.
 */
#include "support/bundle_writer.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vemo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Truncates any existing file, and a size of zero leaves an empty file; the stream state is
// checked after close(), so a failed open or write throws.
void write_file(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Two bytes per value, low byte first, so the result is twice as long as the input.
std::vector<std::uint8_t> half_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = f32_to_f16(values[i]);
    out[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return out;
}

// The [start, length] pair used for every "offsets" member.
json range(std::uint64_t start, std::uint64_t length) {
  return json::array({start, length});
}

// Descending powers of two that sum to rows, e.g. 12 gives 8, 4 and 7 gives 4, 2, 1; zero rows
// gives no tiles.
std::vector<std::uint64_t> tile_sizes(std::uint64_t rows) {
  std::vector<std::uint64_t> out;
  while (rows > 0) {
    const std::uint64_t p = std::bit_floor(rows);
    out.push_back(p);
    rows -= p;
  }
  return out;
}

// Runs the same SplitMix64 steps as splitmix_next and takes one sign per step from the lowest bit,
// t signs in all.
std::vector<double> tile_signs(std::uint64_t seed, std::uint64_t r0, std::uint64_t t) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  // Mixing the tile's first row into the state gives each tile its own sign stream under one seed.
  std::uint64_t s = seed ^ (r0 * kGolden);
  std::vector<double> signs(t);
  for (std::uint64_t i = 0; i < t; ++i) {
    s += kGolden;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    signs[i] = (z & 1) ? -1.0 : 1.0;
  }
  return signs;
}

// Dense normalised Hadamard, from its definition: H[k][j] = (-1)^popcount(j & k) / sqrt(t).
std::vector<double> hadamard_column(const std::vector<double>& v) {
  // t comes from tile_sizes, so it is a power of two, and the cost is t*t per column.
  const std::size_t t = v.size();
  std::vector<double> out(t, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(t));
  for (std::size_t k = 0; k < t; ++k) {
    double s = 0.0;
    // The parity of popcount(j & k) picks the sign of each term.
    for (std::size_t j = 0; j < t; ++j) s += (std::popcount(j & k) % 2 ? -v[j] : v[j]);
    out[k] = s * scale;
  }
  return out;
}

// Walks the tiles from the top. Each column of a tile is copied into doubles, transformed, and
// written back as floats. The normalised Hadamard matrix is its own inverse, so applying the signs
// before it (forward) is undone by applying them after it (inverse) with the same seed. Without a
// seed every sign is 1, and both directions give the same result. With rows = 12, rows 0-7 and
// rows 8-11 are rotated separately.
void rotate(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
            std::optional<std::uint64_t> seed, bool signs_first) {
  if (x.size() != rows * cols) throw std::invalid_argument("rotate: size != rows * cols");
  std::uint64_t r0 = 0;
  for (const std::uint64_t t : tile_sizes(rows)) {
    // Signs depend on the tile's first row r0, so the same seed and shape always reproduce the
    // same rotation.
    const std::vector<double> signs = seed ? tile_signs(*seed, r0, t) : std::vector<double>(t, 1.0);
    for (std::uint64_t c = 0; c < cols; ++c) {
      std::vector<double> v(t);
      for (std::uint64_t i = 0; i < t; ++i) v[i] = x[(r0 + i) * cols + c];
      if (signs_first) {
        for (std::uint64_t i = 0; i < t; ++i) v[i] *= signs[i];
      }
      v = hadamard_column(v);
      if (!signs_first) {
        for (std::uint64_t i = 0; i < t; ++i) v[i] *= signs[i];
      }
      for (std::uint64_t i = 0; i < t; ++i) x[(r0 + i) * cols + c] = static_cast<float>(v[i]);
    }
    r0 += t;
  }
}

// Levels spread evenly over [lo, hi], as the halves they are stored as; the
// index of the nearest level for every value.
struct Quantised {
  // l levels in ascending order, each already rounded through half precision.
  std::vector<float> levels;
  // One level index per input value, in input order.
  std::vector<std::uint8_t> indices;
};

// Empty input gives lo = hi = 0, so every level is 0. With lo = 0, hi = 3 and l = 4 the levels are
// 0, 1, 2, 3, and 1.4 gets index 1. The strict comparison keeps the lower index on a tie. Indices
// are stored as bytes, so l must be at most 256.
Quantised quantise(const std::vector<float>& values, std::uint64_t l) {
  Quantised q;
  float lo = 0.0f, hi = 0.0f;
  if (!values.empty()) {
    lo = *std::min_element(values.begin(), values.end());
    hi = *std::max_element(values.begin(), values.end());
  }
  for (std::uint64_t i = 0; i < l; ++i) {
    const double v =
        l == 1 ? lo : lo + (static_cast<double>(hi) - lo) * static_cast<double>(i) / (l - 1);
    // Distances are measured against the half-rounded level, so each index picks the nearest value
    // that will actually be stored.
    q.levels.push_back(f16_to_f32_reference(f32_to_f16(static_cast<float>(v))));
  }
  for (const float v : values) {
    std::uint64_t best = 0;
    for (std::uint64_t i = 1; i < l; ++i) {
      if (std::fabs(q.levels[i] - v) < std::fabs(q.levels[best] - v)) best = i;
    }
    q.indices.push_back(static_cast<std::uint8_t>(best));
  }
  return q;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vemo-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, and a failure throws rather than leaving an empty path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A moved-from object has an empty path and deletes nothing; removal errors are ignored.
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

// Clearing the source leaves a single owner, so the directory is deleted once.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

// The directory this object already owns is removed before it takes over the other one;
// self-assignment changes nothing.
TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

json ModelSpec::to_json() const {
  json m = {{"hidden_size", hidden_size},
            {"num_layers", num_layers},
            {"num_attention_heads", num_attention_heads},
            {"num_kv_heads", num_kv_heads},
            {"intermediate_size", intermediate_size},
            {"vocab_size", vocab_size},
            {"context_length", context_length}};
  // Applied after the fixed keys, so an extra member with the same name replaces the default
  // value.
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

BundleWriter::BundleWriter() {
  // These defaults alone make a valid bundle with no tensors.
  config_ = {{"format", "vemo-quant-bundle"},  {"format_version", 2},
             {"quantization", "test"},         {"group_size_default", 0},
             {"model", ModelSpec{}.to_json()}, {"tensors", json::object()}};
}

BundleWriter& BundleWriter::model(const ModelSpec& spec) {
  return model_json(spec.to_json());
}

BundleWriter& BundleWriter::model_json(json model) {
  config_["model"] = std::move(model);
  return *this;
}

BundleWriter& BundleWriter::hadamard_seed(std::optional<std::int64_t> seed) {
  // Tensors already added were rotated with the previous seed, so changing the seed afterwards
  // throws. A nullopt seed removes the key.
  if (rotated_added_) throw std::logic_error("hadamard_seed must be set before rotated tensors");
  if (seed) {
    config_["hadamard_seed"] = *seed;
  } else {
    config_.erase("hadamard_seed");
  }
  return *this;
}

BundleWriter& BundleWriter::group_size_default(std::uint64_t g) {
  config_["group_size_default"] = g;
  return *this;
}

BundleWriter& BundleWriter::set(const std::string& key, json value) {
  // Replaces any top-level key, including "tensors", which would drop all entries added so far.
  config_[key] = std::move(value);
  return *this;
}

BundleWriter& BundleWriter::erase(const std::string& key) {
  config_.erase(key);
  return *this;
}

std::uint64_t BundleWriter::append_bytes(std::span<const std::uint8_t> bytes) {
  // No padding or alignment is added; the result is the buffer length before the append.
  const std::uint64_t start = weight_.size();
  weight_.insert(weight_.end(), bytes.begin(), bytes.end());
  return start;
}

BundleWriter& BundleWriter::add_entry(const std::string& name, json entry) {
  // An entry with the same name is replaced, and the bytes written for the earlier one stay in
  // weight.bin.
  config_["tensors"][name] = std::move(entry);
  return *this;
}

BundleWriter& BundleWriter::add_f32(const std::string& name, std::vector<std::uint64_t> shape,
                                    std::span<const float> values) {
  // Bytes are copied in host byte order, and the shape is not checked against the number of
  // values.
  std::vector<std::uint8_t> bytes(values.size() * 4);
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  const std::uint64_t start = append_bytes(bytes);
  return add_entry(name, {{"kind", "raw"},
                          {"dtype", "f32"},
                          {"shape", shape},
                          {"offsets", {{"data", range(start, bytes.size())}}}});
}

BundleWriter& BundleWriter::add_f16(const std::string& name, std::vector<std::uint64_t> shape,
                                    std::span<const float> values) {
  const std::vector<std::uint8_t> bytes = half_bytes(values);
  const std::uint64_t start = append_bytes(bytes);
  return add_entry(name, {{"kind", "raw"},
                          {"dtype", "f16"},
                          {"shape", shape},
                          {"offsets", {{"data", range(start, bytes.size())}}}});
}

BundleWriter& BundleWriter::add_codebook(const std::string& name, const CodebookTensor& t) {
  // The packed indices come first and the half-precision codebooks follow. Each has its own range,
  // and the entry is not checked against k, n or bits.
  const std::vector<std::uint8_t> packed = pack_indices(t.indices, t.bits);
  const std::uint64_t ps = append_bytes(packed);
  const std::vector<std::uint8_t> books = half_bytes(t.codebooks);
  const std::uint64_t cs = append_bytes(books);
  json entry = {
      {"kind", "codebook"},
      {"shape", {t.k, t.n}},
      {"bits", t.bits},
      {"group_size", t.group_size},
      {"codebook_share", t.share == CodebookShare::Group ? "group" : "channel"},
      {"offsets",
       {{"packed_indices", range(ps, packed.size())}, {"codebook", range(cs, books.size())}}}};
  // The hadamard object is copied as given, so tests can write any content there.
  entry["hadamard"] = t.hadamard;
  return add_entry(name, std::move(entry));
}

BundleWriter& BundleWriter::add_quantized(const std::string& name, std::uint64_t k, std::uint64_t n,
                                          std::span<const float> values, const Quantize& q) {
  // Rejects an empty shape and any value count other than k * n.
  if (k == 0 || n == 0 || values.size() != k * n)
    throw std::invalid_argument("add_quantized: shape");
  std::vector<float> stored(values.begin(), values.end());
  json hadamard = json::object();
  if (q.rotated) {
    std::optional<std::uint64_t> seed;
    if (config_.contains("hadamard_seed")) {
      // The bundle seed takes precedence over q.seed. A negative int64 converts to its value
      // modulo 2^64.
      seed = static_cast<std::uint64_t>(config_["hadamard_seed"].get<std::int64_t>());
    } else if (q.seed) {
      seed = static_cast<std::uint64_t>(*q.seed);
    }
    // The loader leaves a single row alone, signs included.
    if (k > 1) rotate_forward(stored, k, n, seed);
    // "applied" is always written, but "seed" comes only from q.seed, even when the bundle seed
    // was the one used.
    hadamard["applied"] = true;
    if (q.seed) hadamard["seed"] = *q.seed;
    rotated_added_ = true;
  }

  // group_size 0 puts all k rows in one group. With k = 10 and gs = 4 there are 3 groups, and the
  // last has 2 rows. Indices are sized groups * gs * n = 12n, so the two padding rows keep index
  // 0.
  const std::uint64_t gs = q.group_size == 0 ? k : q.group_size;
  const std::uint64_t groups = (k + gs - 1) / gs;
  // bits = 8 gives 256 levels, the most a byte index can address.
  const std::uint64_t l = std::uint64_t{1} << q.bits;
  CodebookTensor t{.k = k,
                   .n = n,
                   .bits = q.bits,
                   .group_size = gs,
                   .share = q.share,
                   .indices = std::vector<std::uint8_t>(groups * gs * n, 0),
                   .codebooks = {},
                   .hadamard = hadamard};
  if (q.share == CodebookShare::Group) {
    // Group mode uses one codebook per row group covering every column of those rows, with
    // codebooks stored in group order.
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t r1 = std::min(k, (g + 1) * gs);
      std::vector<float> part(stored.begin() + g * gs * n, stored.begin() + r1 * n);
      const Quantised qz = quantise(part, l);
      t.codebooks.insert(t.codebooks.end(), qz.levels.begin(), qz.levels.end());
      // Group g's indices start at row g * gs, in row-major order within the group.
      std::copy(qz.indices.begin(), qz.indices.end(), t.indices.begin() + g * gs * n);
    }
  } else {
    // Channel mode uses one codebook per (block, column) pair, ordered block by block and then by
    // column within a block.
    for (std::uint64_t o = 0; o < groups; ++o) {
      const std::uint64_t r1 = std::min(k, (o + 1) * gs);
      for (std::uint64_t c = 0; c < n; ++c) {
        std::vector<float> column;
        for (std::uint64_t r = o * gs; r < r1; ++r) column.push_back(stored[r * n + c]);
        const Quantised qz = quantise(column, l);
        t.codebooks.insert(t.codebooks.end(), qz.levels.begin(), qz.levels.end());
        // Each index goes to its row-major position r * n + c, matching the layout of group mode.
        for (std::uint64_t r = o * gs; r < r1; ++r) t.indices[r * n + c] = qz.indices[r - o * gs];
      }
    }
  }
  return add_codebook(name, t);
}

std::string BundleWriter::config_text() const {
  // A compact dump with no indentation.
  return config_.dump();
}

TempDir BundleWriter::write() const {
  // The returned TempDir owns the files, and they are deleted when it goes away.
  TempDir dir;
  write_to(dir.path());
  return dir;
}

void BundleWriter::write_to(const std::filesystem::path& dir) const {
  // The directory must already exist; a write failure throws from write_file.
  const std::string text = config_text();
  write_file(dir / "config.json", text.data(), text.size());
  write_file(dir / "weight.bin", weight_.data(), weight_.size());
}

TempDir BundleWriter::write_files(std::optional<std::string_view> config_json,
                                  std::optional<std::span<const std::uint8_t>> weight_bin) {
  TempDir dir;
  // A file given as nullopt is not created, so tests can load bundles with a missing file.
  if (config_json) write_file(dir.path() / "config.json", config_json->data(), config_json->size());
  if (weight_bin) write_file(dir.path() / "weight.bin", weight_bin->data(), weight_bin->size());
  return dir;
}

std::uint16_t f32_to_f16(float v) {
  std::uint32_t x;
  std::memcpy(&x, &v, sizeof x);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  // Any NaN stays a NaN half, keeping its sign and the top ten mantissa bits.
  if (abs > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  // A value of 2^-25 * 3 scales to 1.5 and rounds to 2. A result of 1024 carries into the smallest
  // normal half.
  if (abs < 0x38800000u) {
    // Below the smallest normal half: multiples of 2^-24, nearest with ties to even.
    float a;
    std::memcpy(&a, &abs, sizeof a);
    const auto m = static_cast<std::uint32_t>(std::nearbyint(a * 16777216.0f));
    return static_cast<std::uint16_t>(sign | m);
  }
  // Adding 0xFFF plus the lowest kept bit rounds the 13 dropped mantissa bits to nearest with ties
  // to even, and a carry moves into the exponent. The subtracted term rebiases the exponent.
  const std::uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u) - (112u << 23);
  return static_cast<std::uint16_t>(sign | (rounded >> 13));
}

float f16_to_f32_reference(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exp == 31) {
    return mant == 0 ? static_cast<float>(sign * std::numeric_limits<double>::infinity())
                     : std::numeric_limits<float>::quiet_NaN();
  }
  // Subnormal halves are mant * 2^-24; a negative zero keeps its sign.
  if (exp == 0) return static_cast<float>(sign * std::ldexp(mant, -24));
  // For exp = 15 and mant = 0 this gives 1024 * 2^-10 = 1.
  return static_cast<float>(sign * std::ldexp(1024 + mant, exp - 25));
}

std::vector<std::uint8_t> pack_indices(std::span<const std::uint8_t> indices, std::uint8_t bits) {
  // The output is ceil(count * bits / 8) bytes, and bits above `bits` in an index are masked off.
  std::vector<std::uint8_t> out((indices.size() * bits + 7) / 8, 0);
  const unsigned mask = (1u << bits) - 1;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    // An index of at most 8 bits touches at most two bytes.
    const std::size_t p = k * bits;
    // With bits = 3, index 2 starts at bit 6, so its low two bits land in byte 0 and its top bit
    // in byte 1.
    const unsigned v = (indices[k] & mask) << (p % 8);
    out[p / 8] = static_cast<std::uint8_t>(out[p / 8] | (v & 0xFFu));
    if (v > 0xFFu) out[p / 8 + 1] = static_cast<std::uint8_t>(out[p / 8 + 1] | (v >> 8));
  }
  return out;
}

void rotate_forward(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                    std::optional<std::uint64_t> seed) {
  // rotate_inverse with the same seed, rows and cols undoes this.
  rotate(x, rows, cols, seed, /*signs_first=*/true);
}

void rotate_inverse(std::span<float> x, std::uint64_t rows, std::uint64_t cols,
                    std::optional<std::uint64_t> seed) {
  rotate(x, rows, cols, seed, /*signs_first=*/false);
}

json byte_fallback_decoder() {
  return {{"type", "Sequence"},
          {"decoders", json::array({{{"type", "ByteFallback"}}, {{"type", "Fuse"}}})}};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // Opening without a mode flag beyond binary truncates, and the stream closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

std::string byte_token(unsigned b) {
  char name[8];
  // Two uppercase hex digits; "<0xFF>" plus its terminator fits in the 8-byte buffer.
  std::snprintf(name, sizeof name, "<0x%02X>", b);
  return name;
}

json bpe_tokenizer_doc(json vocab) {
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", nullptr},
          {"post_processor", nullptr},
          {"decoder", nullptr},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", nullptr},
            {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr},
            {"fuse_unk", false},
            {"byte_fallback", false},
            {"vocab", std::move(vocab)},
            {"merges", json::array()}}}};
}

std::string byte_tokenizer_json(const std::vector<std::string>& added, const json& decoder) {
  json vocab = json::object();
  // Ids 0-255 are exactly the byte tokens, so any later added token starts at id 256.
  for (unsigned b = 0; b < 256; ++b) vocab[byte_token(b)] = b;
  json tok = bpe_tokenizer_doc(std::move(vocab));
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Ids follow the order of `added`, and repeated strings each get their own id.
    tok["added_tokens"].push_back({{"id", 256 + i},
                                   {"content", added[i]},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", true}});
  }
  tok["decoder"] = decoder;
  // Byte fallback is switched on only here, after the plain BPE document is built.
  tok["model"]["byte_fallback"] = true;
  return tok.dump();
}

}  // namespace vemo::testing
