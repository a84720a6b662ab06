/*
 * Exercises bundle::load_bundle end to end. Each test writes config.json and weight.bin into a
 * temporary directory with the test BundleWriter, then loads them back; offset_pair, read_slice
 * and quote_text are also tested on their own. The failure table fixes both the error kind and the
 * exact message for each malformed entry, and several cases fix which check wins when an entry
 * breaks two rules. Other tests cover the order in which missing files are reported and that
 * tensors own their values. They also check that weight.bin's mapped pages are not left resident
 * and that no descriptor stays open; these last checks read Linux /proc.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "bundle/bundle.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

using nlohmann::json;
using testing::BundleWriter;
using testing::TempDir;

// The TempDir ends with this call, so callers can inspect only what the returned Bundle itself
// holds.
Result<Bundle> load(const BundleWriter& w) {
  TempDir dir = w.write();
  return bundle::load_bundle(dir.path());
}

// Shape is taken as any JSON value so tests can pass malformed shapes such as a number. No dtype
// is set, so the loader's default applies; RawEntries shows that default is "f16".
json raw_entry(json data_range, json shape = json::array({1})) {
  return {{"kind", "raw"}, {"shape", shape}, {"offsets", {{"data", data_range}}}};
}

// Marks a member that codebook_entry() leaves out.
const json kErase = json(json::value_t::discarded);

// The defaults form a valid codebook entry: 2×2 weights, bits 1, one packed byte at 0, and 4
// codebook bytes (two halves) at 0. Each key in `fields` replaces its default whole, and kErase
// removes the key. A replaced "offsets" drops any pair it does not list, which is how the
// missing-codebook case is built.
json codebook_entry(json fields) {
  json e = {{"kind", "codebook"},
            {"shape", {2, 2}},
            {"bits", 1},
            {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 4}}}}};
  for (const auto& [k, v] : fields.items()) {
    if (v.is_discarded()) {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  return e;
}

// Writer with 16 bytes of weight.bin (halves 1, 2, ..., 8) and one entry "w".
BundleWriter with_entry(json entry) {
  BundleWriter w;
  std::vector<std::uint8_t> bytes(16);
  for (int i = 0; i < 8; ++i) {
    // Each half is stored low byte first, so byte range [2i, 2i+2) decodes to i+1; for example,
    // range {0,6} gives 1, 2, 3.
    const std::uint16_t h = testing::f32_to_f16(static_cast<float>(i + 1));
    bytes[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  w.append_bytes(bytes);
  w.add_entry("w", std::move(entry));
  return w;
}

// make is a factory, so each case builds its own writer. Both kind and message are compared
// exactly.
struct FailCase {
  const char* label;
  std::function<BundleWriter()> make;
  ErrorKind kind;
  std::string message;
};

TEST(LoadBundle, EachFailureOfTheTableHasItsKindAndText) {
  // The first cases show that format text is compared case-sensitively and echoed through
  // quote_text, so a line feed appears as \n. Versions 0 and 3 are both refused.
  const std::vector<FailCase> cases = {
      {"format differs in case", [] { return BundleWriter().set("format", "Vemo-quant-bundle"); },
       ErrorKind::Format, "unsupported format \"Vemo-quant-bundle\""},
      {"format with line feed", [] { return BundleWriter().set("format", "vemo\nquant"); },
       ErrorKind::Format, "unsupported format \"vemo\\nquant\""},
      {"version 3", [] { return BundleWriter().set("format_version", 3); }, ErrorKind::Format,
       "unsupported format_version 3"},
      {"version 0", [] { return BundleWriter().set("format_version", 0); }, ErrorKind::Format,
       "unsupported format_version 0"},
      {"kind a number",
       [] {
         // A non-string kind, a non-object entry and an absent kind all give the same missing-kind
         // message.
         return with_entry({{"kind", 5}, {"offsets", json::object()}});
       },
       ErrorKind::Format, "tensor w missing kind"},
      {"entry not an object", [] { return with_entry(7); }, ErrorKind::Format,
       "tensor w missing kind"},
      {"no kind",
       [] {
         return with_entry({{"offsets", json::object()}});
       },
       ErrorKind::Format, "tensor w missing kind"},
      {"raw without offsets",
       [] {
         return with_entry({{"kind", "raw"}, {"shape", {1}}});
       },
       ErrorKind::Format, "tensor w missing offsets"},
      {"offsets tested before the kind",
       [] {
         // "Raw" is not a known kind, yet missing offsets is reported, so offsets must be present
         // before the kind text is compared.
         return with_entry({{"kind", "Raw"}});
       },
       ErrorKind::Format, "tensor w missing offsets"},
      {"offsets null is present",
       [] {
         // Any offsets value counts as present, even null, so the check moves on to the kind.
         return with_entry({{"kind", "Raw"}, {"offsets", nullptr}});
       },
       ErrorKind::Format, "unknown tensor kind \"Raw\""},
      {"kind quoted",
       [] {
         // The kind is echoed through quote_text, so the embedded quote and tab come out as \" and
         // \t.
         return with_entry({{"kind", "co\"de\tbook"}, {"offsets", 1}});
       },
       ErrorKind::Format, "unknown tensor kind \"co\\\"de\\tbook\""},
      {"raw shape a number",
       [] {
         // A shape that is absent or not an array gives "raw shape"; a negative or fractional
         // element gives "raw shape element" instead.
         return with_entry(raw_entry({0, 2}, 5));
       },
       ErrorKind::Format, "raw shape"},
      {"raw shape missing",
       [] {
         return with_entry({{"kind", "raw"}, {"offsets", {{"data", {0, 2}}}}});
       },
       ErrorKind::Format, "raw shape"},
      {"raw shape element negative",
       [] {
         return with_entry(raw_entry({0, 2}, {2, -1}));
       },
       ErrorKind::Format, "raw shape element"},
      {"raw shape element fractional",
       [] {
         return with_entry(raw_entry({0, 2}, {2.5}));
       },
       ErrorKind::Format, "raw shape element"},
      {"bits missing",
       [] {
         // bits must be a non-negative JSON integer. Absent, 2.0, -2 and "2" all give Quant
         // "bits", which is checked before anything format-related in the entry.
         return with_entry(codebook_entry({{"bits", kErase}}));
       },
       ErrorKind::Quant, "bits"},
      {"bits 2.0",
       [] {
         return with_entry(codebook_entry({{"bits", 2.0}}));
       },
       ErrorKind::Quant, "bits"},
      {"bits -2",
       [] {
         return with_entry(codebook_entry({{"bits", -2}}));
       },
       ErrorKind::Quant, "bits"},
      {"bits as text",
       [] {
         return with_entry(codebook_entry({{"bits", "2"}}));
       },
       ErrorKind::Quant, "bits"},
      {"bits 256",
       [] {
         // bits is kept in eight bits, so 256 reports as 0, and CodebookEntries shows 258 loading
         // as 2.
         return with_entry(codebook_entry({{"bits", 256}}));
       },
       ErrorKind::Quant, "unsupported bits 0"},
      {"bits 5",
       [] {
         return with_entry(codebook_entry({{"bits", 5}}));
       },
       ErrorKind::Quant, "unsupported bits 5"},
      {"bits tested before shape",
       [] {
         // The bits error still wins with shape also erased, so bits is validated before shape.
         return with_entry(codebook_entry({{"bits", 7}, {"shape", kErase}}));
       },
       ErrorKind::Quant, "unsupported bits 7"},
      {"codebook shape missing",
       [] {
         // An absent or non-array shape gives "shape", an array whose length is not two gives the
         // [K,N] message, and a bad element gives "codebook shape element".
         return with_entry(codebook_entry({{"shape", kErase}}));
       },
       ErrorKind::Format, "shape"},
      {"codebook shape an object",
       [] {
         return with_entry(codebook_entry({{"shape", {{"k", 2}}}}));
       },
       ErrorKind::Format, "shape"},
      {"codebook shape of one",
       [] {
         return with_entry(codebook_entry({{"shape", {4}}}));
       },
       ErrorKind::Format, "codebook shape must be [K,N]"},
      {"codebook shape of three",
       [] {
         return with_entry(codebook_entry({{"shape", {1, 2, 3}}}));
       },
       ErrorKind::Format, "codebook shape must be [K,N]"},
      {"codebook shape element",
       [] {
         return with_entry(codebook_entry({{"shape", {4, -2}}}));
       },
       ErrorKind::Format, "codebook shape element"},
      {"data a string", [] { return with_entry(raw_entry("0,2")); }, ErrorKind::Format,
       "missing offset data"},
      {"offsets not an object",
       [] {
         // Offsets must be an object whose "data" member is an array. A string value, an array in
         // place of the object, or a misspelt key all count as missing.
         return with_entry({{"kind", "raw"}, {"shape", {1}}, {"offsets", {0, 2}}});
       },
       ErrorKind::Format, "missing offset data"},
      {"data absent",
       [] {
         return with_entry({{"kind", "raw"}, {"shape", {1}}, {"offsets", {{"dat", {0, 2}}}}});
       },
       ErrorKind::Format, "missing offset data"},
      {"data of one", [] { return with_entry(raw_entry({0})); }, ErrorKind::Format,
       "bad offset data"},
      {"data of three",
       [] {
         // The pair must have exactly two elements. After that, start is checked before length, so
         // with both bad, start is reported.
         return with_entry(raw_entry({0, 2, 4}));
       },
       ErrorKind::Format, "bad offset data"},
      {"start negative",
       [] {
         return with_entry(raw_entry({-1, 4}));
       },
       ErrorKind::Format, "offset start"},
      {"start and length bad",
       [] {
         return with_entry(raw_entry({"0", 1.5}));
       },
       ErrorKind::Format, "offset start"},
      {"length fractional",
       [] {
         return with_entry(raw_entry({0, 1.5}));
       },
       ErrorKind::Format, "offset len"},
      {"start + length wraps",
       [] {
         // 2^64−1 plus 1 wraps past 64 bits, and this is reported as overflow rather than out of
         // range.
         return with_entry(raw_entry({18446744073709551615ull, 1}));
       },
       ErrorKind::Format, "offset overflow"},
      {"range past the end",
       [] {
         // 10 + 8 = 18 exceeds the 16-byte file, and the message gives the start, the length and
         // the file size.
         return with_entry(raw_entry({10, 8}));
       },
       ErrorKind::Format, "offset [10,8] out of range (bin size 16)"},
      {"codebook pair read before the packed range",
       [] {
         // The packed range {100,1} is out of range, yet the absent codebook pair is reported, so
         // both pairs are read before either is bounds-checked.
         return with_entry(codebook_entry({{"offsets", {{"packed_indices", {100, 1}}}}}));
       },
       ErrorKind::Format, "missing offset codebook"},
      {"packed range past the end",
       [] {
         // Start 16 with length 1 ends at 17, one past the file, even though a zero-length range
         // at 16 would be accepted.
         return with_entry(
             codebook_entry({{"offsets", {{"packed_indices", {16, 1}}, {"codebook", {0, 4}}}}}));
       },
       ErrorKind::Format, "offset [16,1] out of range (bin size 16)"},
      {"half count odd",
       [] {
         // A range that passes the bounds check but has an odd byte count reaches the half
         // conversion, whose own error passes through. The same applies to a 5-byte codebook range
         // and a 6-byte f32 range.
         return with_entry(raw_entry({0, 3}));
       },
       ErrorKind::Format, "f16 byte length odd"},
      {"codebook half count odd",
       [] {
         return with_entry(
             codebook_entry({{"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 5}}}}}));
       },
       ErrorKind::Format, "f16 byte length odd"},
      {"single count not a multiple of four",
       [] {
         json e = raw_entry({0, 6});
         e["dtype"] = "f32";
         return with_entry(e);
       },
       ErrorKind::Format, "f32 byte length not aligned"},
      {"group codebook of 3 values for bits 1",
       [] {
         // Six bytes give 3 values. With bits 1 each codebook holds L = 2^1 = 2 values, as
         // CodebookEntries shows, and 3 is not a multiple of 2.
         return with_entry(
             codebook_entry({{"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 6}}}}}));
       },
       ErrorKind::ShapeMismatch, "bad group codebook size"},
      {"channel codebook with N = 0",
       [] {
         // In channel mode the count must be a multiple of N×L, and N×L must be non-zero. Here N =
         // 0 fails; shape [2,3] has N×L = 3×2 = 6, and the default 2 values is not a multiple of
         // 6.
         return with_entry(codebook_entry({{"codebook_share", "channel"}, {"shape", {2, 0}}}));
       },
       ErrorKind::ShapeMismatch, "bad channel codebook size"},
      {"channel codebook not a multiple of N x L",
       [] {
         return with_entry(codebook_entry({{"codebook_share", "channel"}, {"shape", {2, 3}}}));
       },
       ErrorKind::ShapeMismatch, "bad channel codebook size"},
      {"channel N x L beyond 64 bits with no codebook values",
       [] {
         // N = 2^63 with L = 2 makes N×L = 2^64, which does not fit in 64 bits. The load refuses
         // it even though a count of 0 would be a multiple of any product.
         return with_entry(
             codebook_entry({{"codebook_share", "channel"},
                             {"shape", {2, 9223372036854775808ull}},
                             {"offsets", {{"packed_indices", {0, 1}}, {"codebook", {0, 0}}}}}));
       },
       ErrorKind::ShapeMismatch, "bad channel codebook size"},
  };
  // Each case builds a fresh writer and directory, and SCOPED_TRACE names the case that fails.
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = load(c.make());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind, c.kind);
    EXPECT_EQ(b.error().message, c.message);
  }
}

// The message ends with path.string() of the directory exactly as passed, unnormalised. The cases
// fix the order: config.json is reported first, and weight.bin's absence beats a broken config, so
// both files are checked before any parsing.
TEST(LoadBundle, MissingFilesNameTheDirectoryAsPassed) {
  BundleWriter w;
  const std::string config = w.config_text();
  const std::vector<std::uint8_t> empty;
  struct Case {
    const char* label;
    std::optional<std::string_view> config;
    bool weight;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, false, "missing config.json in "},
      {"no weight.bin", config, false, "missing weight.bin in "},
      {"broken config and no weight.bin", std::string_view("{"), false, "missing weight.bin in "},
      {"no config.json", std::nullopt, true, "missing config.json in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // weight false writes no weight.bin; true writes an empty one.
    TempDir dir = BundleWriter::write_files(
        c.config, c.weight ? std::optional<std::span<const std::uint8_t>>(empty) : std::nullopt);
    // "sub" is created after the path is built but before loading, so "sub/.." resolves back to
    // the directory.
    const std::filesystem::path passed = dir.path() / "sub" / "..";
    std::filesystem::create_directory(dir.path() / "sub");
    auto b = bundle::load_bundle(passed);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind, ErrorKind::Format);
    EXPECT_EQ(b.error().message, c.prefix + passed.string());
  }
}

TEST(LoadBundle, FilesThatAreNotRegularCountAsMissing) {
  TempDir dir;
  // A directory named config.json is reported as missing, so only regular files count.
  std::filesystem::create_directory(dir.path() / "config.json");
  auto b = bundle::load_bundle(dir.path());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "missing config.json in " + dir.path().string());

  // A symbolic link to a regular file is followed.
  TempDir real = BundleWriter().write();
  TempDir linked;
  // Both files are symbolic links into another TempDir, and the load must succeed through them.
  std::filesystem::create_symlink(real.path() / "config.json", linked.path() / "config.json");
  std::filesystem::create_symlink(real.path() / "weight.bin", linked.path() / "weight.bin");
  EXPECT_TRUE(bundle::load_bundle(linked.path()).has_value());
}

TEST(LoadBundle, ConfigThatIsNotUtf8IsAnIoError) {
  std::string text = BundleWriter().config_text();
  // Inserts a byte pair that fails UTF-8 validation before "test" in the config text. The reader
  // reports this as Io rather than Format.
  text.insert(text.find("test"), "\xC3\x28");
  const std::vector<std::uint8_t> empty;
  TempDir dir = BundleWriter::write_files(text, std::span<const std::uint8_t>(empty));
  auto b = bundle::load_bundle(dir.path());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, ErrorKind::Io);
  EXPECT_EQ(b.error().message, "stream did not contain valid UTF-8");
}

TEST(LoadBundle, ReaderFailuresPassThroughAsFormat) {
  // These are texts that parse as JSON but lack the needed fields, and texts that are not complete
  // JSON. The loader must pass BundleConfig::deserialize's own message through unchanged under
  // Format.
  const std::vector<std::string> texts = {"{}", "{\"format\": 1}", "[1, 2", R"({"a":1} x)"};
  const std::vector<std::uint8_t> empty;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir = BundleWriter::write_files(text, std::span<const std::uint8_t>(empty));
    auto b = bundle::load_bundle(dir.path());
    ASSERT_FALSE(b.has_value());
    auto expected = BundleConfig::deserialize(text);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(b.error().kind, ErrorKind::Format);
    EXPECT_EQ(b.error().message, expected.error());
  }
}

TEST(LoadBundle, BundleFieldsComeFromConfig) {
  const std::vector<float> v = {1.5f, -2.0f};
  BundleWriter w;
  // Each setting here travels into one Bundle field, a negative hadamard_seed stays signed, and
  // format_version 1 is accepted.
  w.model({.hidden_size = 6, .vocab_size = 99}).hadamard_seed(-7).group_size_default(64);
  w.set("quantization", "q4").set("format_version", 1).add_f32("a", {2}, v);
  TempDir dir = w.write();
  auto b = bundle::load_bundle(dir.path());
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(b->dir, dir.path());
  EXPECT_EQ(b->model.hidden_size, 6u);
  EXPECT_EQ(b->model.vocab_size, 99u);
  EXPECT_EQ(b->hadamard_seed, std::optional<std::int64_t>(-7));
  EXPECT_EQ(b->quantization, "q4");
  EXPECT_EQ(b->group_size_default, 64u);
  ASSERT_NE(b->mmap, nullptr);
  // The only tensor holds two singles, so weight.bin and its mapping are 2 × 4 = 8 bytes.
  EXPECT_EQ(b->mmap->bytes().size(), 8u);
  ASSERT_EQ(b->tensors.size(), 1u);

  // Tensors own their values: the files may go away once loaded.
  std::filesystem::remove(dir.path() / "weight.bin");
  // The values still read back after weight.bin is removed, because raw->data is held by the
  // tensor.
  const auto* raw = b->tensors.at("a").raw();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(*raw->data, v);
}

TEST(LoadBundle, RawEntries) {
  // Bytes: halves 1..8 (16 bytes) from with_entry.
  struct Case {
    const char* label;
    json entry;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::vector<float> data;
  };
  // The expected single for the f32 case below, whose range {0,4} covers the first four bytes of
  // with_entry's data.
  float one_f32;
  {
    const std::uint8_t b[4] = {0x00, 0x3C, 0x00, 0x40};  // halves 1 and 2 read as one single
    std::memcpy(&one_f32, b, 4);
  }
  json f32 = raw_entry({0, 4}, {7});
  f32["dtype"] = "f32";
  // Range {2,4} covers bytes 2..5, so halves 2 and 3. An empty shape array is kept as an empty
  // vector.
  json bf16 = raw_entry({2, 4}, json::array());
  bf16["dtype"] = "bf16";
  json upper = raw_entry({0, 2}, {1});
  upper["dtype"] = "F32";
  // Only the exact text "f32" selects single conversion. "F32" and "bf16" decode as halves but
  // keep their dtype text, and a non-string dtype becomes "f16".
  json not_text = raw_entry({0, 2}, {1});
  not_text["dtype"] = 32;
  // The last case shows that a shape of 15 elements over 4 values is loaded without complaint.
  const std::vector<Case> cases = {
      {"default half", raw_entry({0, 6}, {3}), "f16", {3}, {1, 2, 3}},
      {"empty range at the end", raw_entry({16, 0}, {0}), "f16", {0}, {}},
      {"single", f32, "f32", {7}, {one_f32}},
      {"bf16 read as half", bf16, "bf16", {}, {2, 3}},
      {"F32 read as half", upper, "F32", {1}, {1}},
      {"dtype not text", not_text, "f16", {1}, {1}},
      {"shape disagrees with data", raw_entry({0, 8}, {3, 5}), "f16", {3, 5}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = load(with_entry(c.entry));
    ASSERT_TRUE(b.has_value()) << b.error().fmt();
    const auto* raw = b->tensors.at("w").raw();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->dtype, c.dtype);
    EXPECT_EQ(raw->shape, c.shape);
    EXPECT_EQ(*raw->data, c.data);
  }
}

// A zero-length range at offset 0 is valid against an empty weight.bin, which maps as 0 bytes.
TEST(LoadBundle, EmptyWeightFile) {
  BundleWriter w;
  w.add_entry("e", raw_entry({0, 0}, {0}));
  auto b = load(w);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_TRUE(b->tensors.at("e").raw()->data->empty());
  EXPECT_EQ(b->mmap->bytes().size(), 0u);

  // Adding "e" again replaces the entry, and a 2-byte range now exceeds size 0.
  w.add_entry("e", raw_entry({0, 2}, {1}));
  auto bad = load(w);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "offset [0,2] out of range (bin size 0)");
}

// Resident kilobytes of the mapping that starts at `start`, from
// /proc/self/smaps; -1 when no mapping starts there.
long mapping_rss_kb(const void* start) {
  // Header lines in smaps begin with a hex "start-end" field, and field lines begin with a token
  // ending in ':'. `inside` is true only after the header whose start equals `want`, and the first
  // Rss line seen then is returned in kilobytes.
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(start);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    const auto dash = first.find('-');
    if (dash != std::string::npos && first.find(':') == std::string::npos) {
      inside = std::stoull(first.substr(0, dash), nullptr, 16) == want;
    } else if (inside && first == "Rss:") {
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

// Every decoded tensor owns its values, so the pages of weight.bin that
// decoding read are dropped again: the mapping costs no resident memory.
TEST(LoadBundle, MappedPagesReleasedAfterDecoding) {
  // big is 12293 floats, or 49172 bytes, so the mapping passes 3 × 16384 = 49152 bytes and spans
  // many pages.
  std::vector<float> big(3 * 4096 + 5);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  const std::vector<float> books = {1.0f, -2.0f, 0.5f, 4.0f};
  BundleWriter w;
  w.add_f32("big", {big.size()}, big);
  const std::vector<float> halves = {1.0f, 2.0f, 3.0f};
  w.add_f16("half", {3}, halves);
  // 16384 indices of 2 bits, each 3, pack into 4096 bytes with every bit set, hence the 0xFF bytes
  // checked below.
  w.add_codebook("cb", testing::CodebookTensor{.k = 4096,
                                               .n = 4,
                                               .bits = 2,
                                               .group_size = 4096,
                                               .share = testing::CodebookShare::Group,
                                               .indices = std::vector<std::uint8_t>(4096 * 4, 3),
                                               .codebooks = books,
                                               .hadamard = json::object()});
  auto b = load(w);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  ASSERT_GT(b->mmap->bytes().size(), 3u * 16384);
  // 0 kB resident means none of the pages decoding touched stayed in memory. A missing mapping
  // gives -1 and fails too.
  EXPECT_EQ(mapping_rss_kb(b->mmap->bytes().data()), 0);
  EXPECT_EQ(*b->tensors.at("big").raw()->data, big);
  EXPECT_EQ(b->tensors.at("cb").codebook()->codebooks, books);
  EXPECT_EQ(b->tensors.at("cb").codebook()->packed_indices,
            std::vector<std::uint8_t>(4096, 0xFF));
}

// The iterator's own descriptor is counted alike in every call, so it cancels out when two counts
// are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Neither file handle outlives the load, whichever way it ends; a loaded
// bundle holds only its mapping.
TEST(LoadBundle, NoDescriptorOutlivesTheLoad) {
  // Makes the config fail UTF-8 validation, as in ConfigThatIsNotUtf8IsAnIoError.
  std::string not_utf8 = BundleWriter().config_text();
  not_utf8.insert(not_utf8.find("test"), "\xFF");
  const std::vector<std::uint8_t> bytes(16, 0);
  struct Case {
    const char* label;
    std::function<TempDir()> make;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"loads", [] { return with_entry(raw_entry({0, 4}, {2})).write(); }, true},
      {"entry fails after mapping", [] { return with_entry(raw_entry({0, 3}, {2})).write(); },
       false},
      {"empty weight.bin", [] { return BundleWriter().write(); }, true},
      {"config not UTF-8",
       [&] { return BundleWriter::write_files(not_utf8, std::span<const std::uint8_t>(bytes)); },
       false},
      {"unsupported format",
       [] { return BundleWriter().set("format", "other").write(); }, false},
      {"no weight.bin",
       [] { return BundleWriter::write_files(BundleWriter().config_text(), std::nullopt); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir = c.make();
    // The count is taken after make(), so the writer's files are already closed. A successful `b`
    // is still alive at the second count, so its mapping must hold no descriptor; failures range
    // from a missing weight.bin to an entry failing after mapping.
    const std::size_t before = open_descriptors();
    auto b = bundle::load_bundle(dir.path());
    EXPECT_EQ(b.has_value(), c.loads);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(LoadBundle, NoTensors) {
  auto b = load(BundleWriter());
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_TRUE(b->tensors.empty());
}

// Either message is accepted, so this test does not fix the order in which entries are checked.
TEST(LoadBundle, TwoBadEntriesReportOneOfThem) {
  BundleWriter w;
  w.add_entry("a", raw_entry({0, 2}, 5));
  w.add_entry("b", {{"kind", "none"}, {"offsets", 0}});
  auto b = load(w);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message == "raw shape" ||
              b.error().message == "unknown tensor kind \"none\"")
      << b.error().message;
}

TEST(LoadBundle, CodebookEntries) {
  // weight.bin: 16 bytes from with_entry; the codebook range [0, 2c) holds halves 1..c.
  struct Case {
    const char* label;
    json fields;
    std::uint64_t group_size_default;
    std::string share;
    std::uint8_t bits;
    std::uint64_t group_size;
    std::vector<std::uint64_t> codebook_shape;
    json hadamard;
  };
  // Three packed bytes at 0, and 8 codebook bytes holding the four halves 1, 2, 3, 4.
  const json group_4 = {{"offsets", {{"packed_indices", {0, 3}}, {"codebook", {0, 8}}}}};
  const auto with = [](json base, json more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // In group mode codebook_shape is [values / L, L] with L = 2^bits: bits 1 gives [4/2, 2] =
  // [2,2], and bits 258 kept as 2 gives [1,4]. group_size comes from the entry only when it is a
  // non-negative integer, otherwise from group_size_default. A non-string share becomes "group",
  // and hadamard is kept as given, whatever its JSON type.
  const std::vector<Case> cases = {
      {"group, bits 1, four values", group_4, 0, "group", 1, 0, {2, 2}, json::object()},
      {"no codebook values",
       {{"offsets", {{"packed_indices", {0, 0}}, {"codebook", {4, 0}}}}},
       0,
       "group",
       1,
       0,
       {0, 2},
       json::object()},
      {"bits 258 taken as 2",
       with(group_4, {{"bits", 258}}),
       0,
       "group",
       2,
       0,
       {1, 4},
       json::object()},
      {"group size given",
       with(group_4, {{"group_size", 32}}),
       5,
       "group",
       1,
       32,
       {2, 2},
       json::object()},
      {"fractional group size counts as absent",
       with(group_4, {{"group_size", 64.0}}),
       5,
       "group",
       1,
       5,
       {2, 2},
       json::object()},
      {"negative group size counts as absent",
       with(group_4, {{"group_size", -1}}),
       5,
       "group",
       1,
       5,
       {2, 2},
       json::object()},
      {"share not text counts as absent",
       with(group_4, {{"codebook_share", 7}}),
       0,
       "group",
       1,
       0,
       {2, 2},
       json::object()},
      {"channel without codebook values",
       {{"bits", 2},
        {"shape", {4, 3}},
        {"codebook_share", "channel"},
        {"offsets", {{"packed_indices", {0, 3}}, {"codebook", {16, 0}}}}},
       0,
       "channel",
       2,
       0,
       {0, 3, 4},
       json::object()},
      {"Group in capitals is channel mode",
       with(group_4, {{"codebook_share", "Group"}, {"shape", {2, 1}}}),
       0,
       "Group",
       1,
       0,
       {2, 1, 2},
       json::object()},
      {"hadamard false kept",
       with(group_4, {{"hadamard", false}}),
       0,
       "group",
       1,
       0,
       {2, 2},
       false},
      {"hadamard null kept",
       with(group_4, {{"hadamard", nullptr}}),
       0,
       "group",
       1,
       0,
       {2, 2},
       nullptr},
      {"hadamard object kept",
       with(group_4, {{"hadamard", {{"applied", true}, {"seed", 3}}}}),
       0,
       "group",
       1,
       0,
       {2, 2},
       {{"applied", true}, {"seed", 3}}},
  };
  // In channel mode codebook_shape is [values / (N×L), N, L]. Zero values with N = 3 and L = 4
  // give [0,3,4], and "Group", which is compared case-sensitively, takes this path: 4/(1×2) = 2
  // gives [2,1,2].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // group_size_default is set on the whole bundle, so it is the fallback for entries with no
    // usable group_size.
    BundleWriter w = with_entry(codebook_entry(c.fields));
    w.group_size_default(c.group_size_default);
    auto b = load(w);
    ASSERT_TRUE(b.has_value()) << b.error().fmt();
    const auto* cb = b->tensors.at("w").codebook();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->codebook_share, c.share);
    EXPECT_EQ(cb->bits, c.bits);
    EXPECT_EQ(cb->group_size, c.group_size);
    EXPECT_EQ(cb->codebook_shape, c.codebook_shape);
    EXPECT_EQ(cb->hadamard, c.hadamard);
  }
}

TEST(LoadBundle, CodebookCopiesBytesAndWidensValues) {
  // 24 codebook values for the channel case need 48 bytes: use a writer-built tensor.
  testing::CodebookTensor t{.k = 4,
                            .n = 3,
                            .bits = 2,
                            .group_size = 2,
                            .share = testing::CodebookShare::Channel,
                            .indices = std::vector<std::uint8_t>(12, 1),
                            .codebooks = std::vector<float>(24, 0.25f),
                            .hadamard = nullptr};
  // -65504 is the largest-magnitude finite half, so the last value checks widening at the edge of
  // the range.
  t.codebooks[23] = -65504.0f;
  BundleWriter w;
  w.add_codebook("c", t);
  // The writer's own entry for "c" gets row_pad 3 and is added again under the same name, which
  // replaces it, so row_pad is read back as given.
  json entry = json::parse(w.config_text())["tensors"]["c"];
  entry["row_pad"] = 3;
  w.add_entry("c", entry);
  auto b = load(w);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  const auto* cb = b->tensors.at("c").codebook();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->packed_indices, testing::pack_indices(t.indices, 2));
  EXPECT_EQ(cb->codebooks, t.codebooks);
  // 24 values / (N = 3 × L = 4) = 2 gives [2,3,4], and the packed indices are copied exactly as
  // pack_indices produced them.
  EXPECT_EQ(cb->codebook_shape, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(cb->shape, (std::array<std::uint64_t, 2>{4, 3}));
  EXPECT_EQ(cb->group_size, 2u);
  EXPECT_EQ(cb->row_pad, 3u);
  EXPECT_TRUE(cb->hadamard.is_null());
}

// The pair is read without bounds checks, so 2^64−1 comes back intact, and an absent key names
// that key in the message.
TEST(OffsetPair, ReadsTwoSizes) {
  const json offsets = {{"data", {3, 18446744073709551615ull}}, {"other", {0, 0}}};
  auto r = bundle::offset_pair(offsets, "data");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 3u);
  EXPECT_EQ(r->second, 18446744073709551615ull);
  auto missing = bundle::offset_pair(offsets, "codebook");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing offset codebook");
}

TEST(ReadSlice, BoundsAndViews) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  struct Case {
    std::uint64_t start, length;
    std::optional<std::string> error;
  };
  // A successful slice is a view into the input at the same address. Start equal to size with
  // length 0 is allowed, but start 6 is not, even when empty. {1, 2^64−1} wraps and is reported as
  // overflow before the range check, while {2^64−1, 0} does not wrap and gets the range message.
  const std::vector<Case> cases = {
      {0, 5, std::nullopt},
      {1, 3, std::nullopt},
      {5, 0, std::nullopt},
      {4, 2, "offset [4,2] out of range (bin size 5)"},
      {6, 0, "offset [6,0] out of range (bin size 5)"},
      {1, 18446744073709551615ull, "offset overflow"},
      {18446744073709551615ull, 0, "offset [18446744073709551615,0] out of range (bin size 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto r = bundle::read_slice(bytes, c.start, c.length);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Format);
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->data(), bytes.data() + c.start);
      EXPECT_EQ(r->size(), c.length);
    }
  }
}

TEST(QuoteText, EscapesWhatCannotBeSeen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                               // C1 control
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                        // precomposed letter stays
      {"e\xCC\x81", "\"e\\u{301}\""},                            // combining acute accent
      {"\xE0\xA4\x95\xE0\xA4\xBE", "\"\xE0\xA4\x95\\u{93e}\""},  // spacing combining mark
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                         // zero-width space (format)
      {"\xC2\xA0", "\"\\u{a0}\""},                               // no-break space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                         // line separator
      {"\xCD\xB8", "\"\\u{378}\""},                              // unassigned
      {"\xEE\x80\x80\xF3\xB0\x80\x80", "\"\\u{e000}\\u{f0000}\""},  // private use
      {"\xF0\x9F\x98\x80 \xE6\x97\xA5", "\"\xF0\x9F\x98\x80 \xE6\x97\xA5\""},
      {"'", "\"'\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(bundle::quote_text(in), out);
  }
}

}  // namespace
}  // namespace vemo
