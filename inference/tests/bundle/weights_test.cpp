/*
 * Tests how a loaded bundle hands out weights: raw float tensors come back as the stored table
 * itself, and codebook tensors are dequantised in group or channel mode. When an entry's
 * "hadamard" object has "applied" set to true, the dequantised rows are un-rotated with a seed
 * chosen from the bundle or the entry. Load-time costs can be timed into the thread's load record.
 * Each test writes a bundle with BundleWriter, reads it back through load(), and compares what
 * weight_loaded, weight_loaded_any or bundle::dequantize return against reference code that reads
 * the layouts directly. Tests that touch profile::LOAD or LOAD_ON put them back through
 * LoadRecordGuard.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "bundle/bundle.h"
#include "ops/cpu.h"
#include "ops/hadamard.h"
#include "profile/profile.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

using nlohmann::json;
using testing::BundleWriter;
using testing::CodebookShare;
using testing::CodebookTensor;
using testing::TempDir;

// Writes the bundle to a temporary directory and loads it from there. A load failure is recorded
// as a non-fatal test failure and an empty Bundle is returned, so the calling test carries on and
// fails at its own checks.
Bundle load(const BundleWriter& w) {
  TempDir dir = w.write();
  auto b = bundle::load_bundle(dir.path());
  if (!b) ADD_FAILURE() << b.error().fmt();
  return b ? std::move(*b) : Bundle{};
}

// Codebook values that halves hold exactly: multiples of 1/8 in [-16, 16).
std::vector<float> half_exact_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  // rng() % 256 gives 0..255; subtracting 128 shifts it to -128..127, and dividing by 8 gives
  // steps of 0.125. For example, 200 becomes 72 / 8 = 9.0.
  for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 256) - 128) / 8.0f;
  return v;
}

std::vector<std::uint8_t> random_indices(std::size_t n, unsigned bits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  // The mask keeps the low `bits` bits, so every index is a valid level: bits 3 gives mask 7, and
  // bits 8 gives 0xFF, which still fits a byte.
  for (auto& x : v) x = static_cast<std::uint8_t>(rng() & ((1u << bits) - 1));
  return v;
}

// Reference dequantisation, straight from the layouts.
std::vector<float> reference_group(const CodebookTensor& t, std::uint64_t groups) {
  // l is the number of levels in one codebook, 2^bits.
  const std::uint64_t l = 1u << t.bits;
  // Number of row-major values the stored groups cover; this can be more or fewer than K x N.
  const std::uint64_t count = groups * t.group_size * t.n;
  std::vector<float> out;
  // Stops at the smaller of K x N and the covered count. Rows past K are dropped, and too few
  // groups give a shorter result rather than padding.
  for (std::uint64_t j = 0; j < std::min(t.k * t.n, count); ++j) {
    // Each group spans group_size whole rows of n values. For example, with group_size 2 and n 3,
    // j = 7 falls in group 1.
    const std::uint64_t g = j / (t.group_size * t.n);
    // Codebook g occupies l consecutive floats, and the index picks the level inside it.
    out.push_back(t.codebooks[g * l + t.indices[j]]);
  }
  return out;
}

std::vector<float> reference_channel(const CodebookTensor& t, std::uint64_t blocks) {
  const std::uint64_t l = 1u << t.bits;
  std::vector<float> out;
  // Channel mode gives each column of each block of group_size rows its own codebook.
  for (std::uint64_t o = 0; o < blocks; ++o) {
    for (std::uint64_t u = 0; u < t.group_size; ++u) {
      for (std::uint64_t c = 0; c < t.n; ++c) {
        const std::uint64_t p = (o * t.group_size + u) * t.n + c;
        // The codebook for block o and column c starts at (o*n + c)*l. For example, with n 3 and l
        // 4, block 1 and column 2 start at offset 20.
        out.push_back(t.codebooks[(o * t.n + c) * l + t.indices[p]]);
      }
    }
  }
  // Trims to K x N; with group_size 0 the loops produce nothing and the result is empty.
  out.resize(std::min<std::size_t>(out.size(), t.k * t.n));
  return out;
}

// Builds a group-mode tensor with groups*group_size*n random indices and groups*2^bits codebook
// values. The empty hadamard object means no rotation is applied.
CodebookTensor group_tensor(std::uint64_t k, std::uint64_t n, std::uint8_t bits,
                            std::uint64_t group_size, std::uint64_t groups, std::uint32_t seed) {
  return CodebookTensor{.k = k,
                        .n = n,
                        .bits = bits,
                        .group_size = group_size,
                        .share = CodebookShare::Group,
                        .indices = random_indices(groups * group_size * n, bits, seed),
                        .codebooks = half_exact_values(groups << bits, seed + 1),
                        .hadamard = json::object()};
}

// Channel-mode counterpart: blocks*n codebooks of 2^bits levels each, one per column per block.
CodebookTensor channel_tensor(std::uint64_t k, std::uint64_t n, std::uint8_t bits,
                              std::uint64_t group_size, std::uint64_t blocks, std::uint32_t seed) {
  return CodebookTensor{.k = k,
                        .n = n,
                        .bits = bits,
                        .group_size = group_size,
                        .share = CodebookShare::Channel,
                        .indices = random_indices(blocks * group_size * n, bits, seed),
                        .codebooks = half_exact_values((blocks * n) << bits, seed + 1),
                        .hadamard = json::object()};
}

// A raw tensor is handed out as the table's own read-only array: asked for
// twice, both answers and the table hold one array, with the stored bits.
TEST(WeightLoaded, MissingNameAndRawShared) {
  // -0.0 and a NaN with a payload make the check bit-exact: a float comparison would miss a lost
  // sign and would always fail on NaN.
  const std::vector<float> v = {1.0f, -0.0f, std::nanf("7"), 3.5f};
  BundleWriter w;
  w.add_f32("a.weight", {2, 2}, v);
  const Bundle b = load(w);

  // Name lookup is case-sensitive, and a missing name is a Format error.
  auto missing = b.weight_loaded("A.weight");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Format);
  EXPECT_EQ(missing.error().message, "missing tensor A.weight");

  // The stored table's array; the answers below must point at it, which shows they are not copies.
  const std::vector<float>* table = b.tensors.at("a.weight").raw()->data.get();
  ASSERT_NE(table, nullptr);
  for (int round = 0; round < 2; ++round) {
    auto got = b.weight_loaded("a.weight");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->rotation.has_value());
    EXPECT_EQ(got->data.get(), table);
    ASSERT_EQ(got->data->size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*got->data)[i]), std::bit_cast<std::uint32_t>(v[i]));
    }
  }
  // weight_loaded_any tries names in order; the missing first name is skipped and the second gives
  // the same shared array.
  const std::string names[] = {"b.weight", "a.weight"};
  auto any = b.weight_loaded_any(names);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->data.get(), table);
}

TEST(Dequantize, GroupModeEveryWidth) {
  struct Case {
    std::uint64_t k, n;
    std::uint8_t bits;
    std::uint64_t group_size, groups;
  };
  // Cases cover every accepted width. {5,7,2,2,3} covers 6 rows for K 5, so one row is dropped;
  // {9,5,3,4,2} covers 8 of 9 rows, giving 40 values; {0,4,4,2,1} has K 0 and gives an empty
  // result.
  const std::vector<Case> cases = {
      {4, 3, 1, 2, 2},  {5, 7, 2, 2, 3},  // rows beyond K are dropped
      {9, 5, 3, 4, 2},                    // fewer rows than K: shorter result
      {6, 11, 4, 3, 2}, {3, 33, 8, 1, 3}, {2, 17, 4, 8, 1}, {0, 4, 4, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << int(c.bits) << " k " << c.k);
    const CodebookTensor t =
        group_tensor(c.k, c.n, c.bits, c.group_size, c.groups, c.k * 31 + c.bits);
    BundleWriter w;
    w.add_codebook("w", t);
    const Bundle b = load(w);
    auto got = b.weight_loaded("w");
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    // Without "applied", weight_loaded returns the dequantised values unchanged, with no rotation
    // attached.
    EXPECT_EQ(*got->data, reference_group(t, c.groups));
    EXPECT_FALSE(got->rotation.has_value());
  }
}

TEST(Dequantize, ChannelModeEveryWidth) {
  struct Case {
    std::uint64_t k, n;
    std::uint8_t bits;
    std::uint64_t group_size, blocks;
  };
  // N values of 17, 33 and 16 put rows on either side of the vector width. Group size 0 makes the
  // packed indices empty, so the result is empty.
  const std::vector<Case> cases = {
      {4, 3, 1, 2, 2},  {5, 2, 2, 2, 3},  {9, 5, 3, 4, 2},
      {6, 9, 4, 3, 2},  {3, 4, 8, 1, 3},  {7, 3, 4, 0, 2},   // group size 0: empty
      {5, 17, 4, 2, 3}, {4, 33, 8, 4, 1}, {3, 16, 2, 1, 3},  // rows across the vector width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << int(c.bits) << " k " << c.k);
    const CodebookTensor t =
        channel_tensor(c.k, c.n, c.bits, c.group_size, c.blocks, c.k * 17 + c.bits);
    BundleWriter w;
    w.add_codebook("w", t);
    const Bundle b = load(w);
    const auto* cb = b.tensors.at("w").codebook();
    ASSERT_NE(cb, nullptr);
    // The loader records the channel codebook shape as blocks x N x levels.
    EXPECT_EQ(cb->codebook_shape, (std::vector<std::uint64_t>{c.blocks, c.n, 1u << c.bits}));
    const std::vector<float> want = reference_channel(t, c.blocks);
    auto got = bundle::dequantize(*cb);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got, want);
    // Runs the same tensor through the scalar path; it must match the reference exactly, as the
    // default path does.
    cpu::force_scalar(true);
    auto scalar = bundle::dequantize(*cb);
    // The flag is reset before the assertion, so a failed check does not leave later cases on the
    // scalar path.
    cpu::force_scalar(false);
    ASSERT_TRUE(scalar.has_value()) << scalar.error().fmt();
    EXPECT_EQ(*scalar, want);
  }
}

TEST(Dequantize, Failures) {
  // Base tensor: 3-bit indices, one group of one row, shape {3, 1}, one 8-level codebook and one
  // packed byte. It is valid as it stands, so each case breaks only one thing.
  TensorData::Codebook group;
  group.codebook_share = "group";
  group.bits = 3;
  group.group_size = 1;
  group.shape = {3, 1};
  group.codebooks.assign(8, 0.0f);
  group.codebook_shape = {1, 8};
  group.packed_indices = {0};

  TensorData::Codebook channel = group;
  // Share names are compared case-sensitively.
  channel.codebook_share = "Group";  // anything but "group" is channel mode
  channel.codebook_shape = {1, 1, 8};

  struct Case {
    const char* label;
    TensorData::Codebook t;
    ErrorKind kind;
    std::string message;
  };
  // Takes the base by value and applies one change, so the cases never affect each other.
  auto with = [](TensorData::Codebook t, auto change) {
    change(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"group shape 3D",
       with(group,
            [](auto& t) {
              // Group mode needs a 2D codebook shape and channel mode a 3D one; either mismatch is
              // a ShapeMismatch.
              t.codebook_shape = {1, 1, 8};
            }),
       ErrorKind::ShapeMismatch, "group codebook must be 2D"},
      {"channel shape 2D",
       with(channel,
            [](auto& t) {
              t.codebook_shape = {1, 8};
            }),
       ErrorKind::ShapeMismatch, "channel codebook must be 3D"},
      {"group: 3 indices of 3 bits in one byte", with(group, [](auto& t) { t.group_size = 3; }),
       ErrorKind::ShapeMismatch, "packed data length 1 < required 2"},
      {"channel: too few bytes", with(channel, [](auto& t) { t.group_size = 3; }),
       ErrorKind::ShapeMismatch, "packed data length 1 < required 2"},
      {"group: bad width", with(group, [](auto& t) { t.bits = 6; }), ErrorKind::Quant,
       "bits must be 1-4 or 8, got 6"},
      {"group: G x group size x N beyond 64 bits",
       with(group,
            [](auto& t) {
              // 1 group x 2^63 rows x 2 columns exceeds 64 bits; the message lists the factors G,
              // group size and N.
              t.group_size = std::uint64_t{1} << 63;
              t.shape = {3, 2};
            }),
       ErrorKind::ShapeMismatch, "group codebook size 1*9223372036854775808*2 overflows"},
      {"channel: Q x group size x N beyond 64 bits",
       with(channel,
            [](auto& t) {
              // 1 x 2^62 x 4 equals 2^64, one past the largest 64-bit value.
              t.group_size = std::uint64_t{1} << 62;
              t.shape = {3, 4};
            }),
       ErrorKind::ShapeMismatch, "channel codebook size 1*4611686018427387904*4 overflows"},
      {"K x N beyond 64 bits",
       with(group,
            [](auto& t) {
              // 2^62 rows x 8 columns is refused before any codebook check.
              t.shape = {std::uint64_t{1} << 62, 8};
            }),
       ErrorKind::ShapeMismatch, "codebook shape 4611686018427387904*8 overflows"},
      {"huge group size is refused before allocating",
       with(group, [](auto& t) { t.group_size = std::uint64_t{1} << 40; }),
       ErrorKind::ShapeMismatch, "packed data length 1 < required 412316860416"},
      {"hand-built channel codebooks too short",
       with(channel, [](auto& t) { t.codebooks.resize(7); }), ErrorKind::Quant,
       "dequant codebook length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = bundle::dequantize(c.t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The values weight_loaded should give for a rotated tensor: its dequantised
// values through the blocked transform with `seed`, signs after.
std::vector<float> unrotated(std::vector<float> v, std::uint64_t k, std::uint64_t n,
                             std::optional<std::uint64_t> seed) {
  // EXPECT_TRUE only records a failure, so v is still returned and the caller's comparison also
  // reports the mismatch.
  EXPECT_TRUE(ops::hadamard_blocked_rows(v, k, n, seed, true).has_value());
  return v;
}

TEST(WeightLoaded, RotationSeedPrecedence) {
  const std::uint64_t k = 12, n = 3;
  struct Case {
    const char* label;
    std::optional<std::int64_t> bundle_seed;
    json hadamard;
    std::optional<std::uint64_t> want_seed;
  };
  // A bundle seed overrides the entry seed, and a negative one is reinterpreted as unsigned. An
  // entry seed counts only if it is a JSON integer that fits int64, so -1 becomes all bits set.
  // 2^63, 7.5, 7.0 and the text "7" are all ignored, and the transform then runs unseeded.
  const std::vector<Case> cases = {
      {"bundle seed wins", 5, {{"applied", true}, {"seed", 9}}, 5},
      {"bundle seed alone", -3, {{"applied", true}}, static_cast<std::uint64_t>(-3)},
      {"entry seed", std::nullopt, {{"applied", true}, {"seed", 9}}, 9},
      {"entry seed -1 is all bits set",
       std::nullopt,
       {{"applied", true}, {"seed", -1}},
       0xFFFFFFFFFFFFFFFFull},
      {"entry seed 2^63 is no seed",
       std::nullopt,
       {{"applied", true}, {"seed", 9223372036854775808ull}},
       std::nullopt},
      {"entry seed 7.5 is no seed", std::nullopt, {{"applied", true}, {"seed", 7.5}}, std::nullopt},
      {"entry seed 7.0 is no seed", std::nullopt, {{"applied", true}, {"seed", 7.0}}, std::nullopt},
      {"entry seed as text is no seed",
       std::nullopt,
       {{"applied", true}, {"seed", "7"}},
       std::nullopt},
      {"no seed anywhere", std::nullopt, {{"applied", true}}, std::nullopt},
  };
  // 3 groups of 4 rows exactly cover K = 12, so the un-rotation sees the full K x N length.
  CodebookTensor t = group_tensor(k, n, 4, 4, 3, 77);
  const std::vector<float> dequantised = reference_group(t, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    t.hadamard = c.hadamard;
    BundleWriter w;
    w.hadamard_seed(c.bundle_seed).add_codebook("w", t);
    const Bundle b = load(w);
    auto got = b.weight_loaded("w");
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    // weight_loaded un-rotates the data itself and leaves no pending rotation.
    EXPECT_FALSE(got->rotation.has_value());
    EXPECT_EQ(*got->data, unrotated(dequantised, k, n, c.want_seed));
  }
}

TEST(WeightLoaded, RotationOnlyWhenAppliedIsTrue) {
  const std::uint64_t k = 4, n = 2;
  CodebookTensor t = group_tensor(k, n, 2, 2, 2, 5);
  const std::vector<float> dequantised = reference_group(t, 2);
  struct Case {
    const char* label;
    json hadamard;
  };
  // Only a JSON true inside an object triggers un-rotation. The number 1, the text "true",
  // non-objects, null and arrays all leave the data as dequantised.
  const std::vector<Case> cases = {
      {"absent", json::object()},
      {"false", {{"applied", false}, {"seed", 1}}},
      {"the number 1", {{"applied", 1}}},
      {"true as text", {{"applied", "true"}}},
      {"not an object", true},
      {"null", nullptr},
      {"an array", json::array({true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    t.hadamard = c.hadamard;
    BundleWriter w;
    // A bundle seed alone does not cause a rotation.
    w.hadamard_seed(3).add_codebook("w", t);
    auto got = load(w).weight_loaded("w");
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got->data, dequantised);
  }
  // Sanity: the same tensor with "applied" true does change.
  t.hadamard = {{"applied", true}};
  // No bundle seed here, so the rotation runs unseeded and the output must still differ.
  BundleWriter w;
  w.add_codebook("w", t);
  auto rotated = load(w).weight_loaded("w");
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated->data, dequantised);
}

TEST(WeightLoaded, SingleRowAndLengthTest) {
  // K = 1: no transform and no signs, whatever the seed.
  CodebookTensor one = group_tensor(1, 5, 4, 1, 1, 11);
  // Seed 0 with K 1 still returns the dequantised values unchanged.
  one.hadamard = {{"applied", true}, {"seed", 0}};
  BundleWriter w1;
  w1.add_codebook("w", one);
  auto got = load(w1).weight_loaded("w");
  ASSERT_TRUE(got.has_value()) << got.error().fmt();
  EXPECT_EQ(*got->data, reference_group(one, 1));

  // K = 0: nothing to un-rotate.
  CodebookTensor none = group_tensor(0, 5, 4, 1, 1, 11);
  none.hadamard = {{"applied", true}};
  BundleWriter w0;
  w0.add_codebook("w", none);
  auto empty = load(w0).weight_loaded("w");
  ASSERT_TRUE(empty.has_value()) << empty.error().fmt();
  EXPECT_TRUE(empty->data->empty());

  // Codebooks covering 2 of 3 rows: 8 values, not 3 x 4.
  CodebookTensor short_t = group_tensor(3, 4, 4, 1, 2, 12);
  short_t.hadamard = {{"applied", true}};
  BundleWriter w2;
  w2.add_codebook("w", short_t);
  const Bundle b = load(w2);
  auto bad = b.weight_loaded("w");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::ShapeMismatch);
  // With rotation requested, a result shorter than K x N is refused, naming the tensor, the length
  // and the shape.
  EXPECT_EQ(bad.error().message, "dequant w len 8 != shape 3*4");
  // Without the rotation the shorter result is returned as it is.
  short_t.hadamard = json::object();
  BundleWriter w3;
  w3.add_codebook("w", short_t);
  auto shorter = load(w3).weight_loaded("w");
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(shorter->data->size(), 8u);
}

// A tensor stored rotated by the writer (independent double-precision rotation)
// comes back close to the original, in both modes and with either seed source.
TEST(WeightLoaded, RotatedRoundTrip) {
  // k 96 gives a 64-row tile followed by a 32-row tile, so both tile sizes are exercised.
  const std::uint64_t k = 96, n = 5;  // tiles of 64 and 32 rows
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> original(k * n);
  for (auto& x : original) x = dist(rng);

  struct Case {
    const char* label;
    CodebookShare share;
    std::optional<std::int64_t> bundle_seed;
    std::optional<std::int64_t> entry_seed;
  };
  const std::vector<Case> cases = {
      {"group, entry seed", CodebookShare::Group, std::nullopt, 1234},
      {"group, bundle seed over entry seed", CodebookShare::Group, -77, 1234},
      {"channel, negative entry seed", CodebookShare::Channel, std::nullopt, -5},
      {"group, no seed", CodebookShare::Group, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BundleWriter w;
    w.hadamard_seed(c.bundle_seed);
    // "w" is stored rotated and "plain" is not, from the same original, so the two error bounds
    // can be compared.
    w.add_quantized(
        "w", k, n, original,
        {.bits = 8, .group_size = 32, .share = c.share, .rotated = true, .seed = c.entry_seed});
    w.add_quantized(
        "plain", k, n, original,
        {.bits = 8, .group_size = 32, .share = c.share, .rotated = false, .seed = std::nullopt});
    const Bundle b = load(w);
    auto got = b.weight_loaded("w");
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    ASSERT_EQ(got->data->size(), original.size());
    // 8-bit levels over a range of at most 2 * sqrt(32)-ish rotated values: the
    // error per value is a small fraction of the signal; a wrong sign or seed
    // gives errors of the order of the values themselves.
    double worst = 0.0;
    for (std::size_t i = 0; i < original.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>((*got->data)[i]) - original[i]));
    }
    EXPECT_LT(worst, 0.05);

    // The un-rotation itself matches the definition closely.
    const auto* cb = b.tensors.at("w").codebook();
    ASSERT_NE(cb, nullptr);
    auto dequantised = bundle::dequantize(*cb);
    ASSERT_TRUE(dequantised.has_value());
    std::vector<float> stored = std::move(*dequantised);
    // Mirrors the loader's precedence: the bundle seed if there is one, otherwise the entry seed.
    const auto seed = c.bundle_seed ? c.bundle_seed : c.entry_seed;
    testing::rotate_inverse(
        stored, k, n,
        seed ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*seed)) : std::nullopt);
    // The float un-rotation must stay within 1e-5 of the writer's double-precision inverse.
    for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_NEAR((*got->data)[i], stored[i], 1e-5) << i;

    auto plain = b.weight_loaded("plain");
    ASSERT_TRUE(plain.has_value());
    double plain_worst = 0.0;
    for (std::size_t i = 0; i < original.size(); ++i) {
      plain_worst =
          std::max(plain_worst, std::fabs(static_cast<double>((*plain->data)[i]) - original[i]));
    }
    // Without rotation the values keep their [-1, 1) range, so the 8-bit quantisation step and the
    // allowed error are smaller.
    EXPECT_LT(plain_worst, 0.01);
  }
}

TEST(WeightLoadedAny, MovesOnOnlyAfterAFormatFailure) {
  const std::vector<float> second = {4.0f, 5.0f};
  CodebookTensor broken = group_tensor(2, 2, 4, 1, 2, 9);
  broken.hadamard = {{"applied", true}};
  // 2 groups of 1 row give 4 values, but the shape claims 3 x 2 = 6. With "applied" true, asking
  // for this tensor fails.
  broken.k = 3;  // 4 values, not 3 x 2: fails with a shape mismatch when asked for
  BundleWriter w;
  w.add_f32("second", {2}, second).add_codebook("broken", broken);
  const Bundle b = load(w);

  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::optional<std::vector<float>> data;
    ErrorKind kind;
    std::string message;
  };
  // After a miss on every name, the message lists the tried names joined by ", ", and an empty
  // list gives "(tried )". A non-Format error is returned at once, without trying the later names.
  // kind and message are unused when data is expected.
  const std::vector<Case> cases = {
      {"neither exists",
       {"a", "b"},
       std::nullopt,
       ErrorKind::Format,
       "missing tensor (tried a, b)"},
      {"empty list", {}, std::nullopt, ErrorKind::Format, "missing tensor (tried )"},
      {"the second exists", {"a", "second"}, second, ErrorKind::Format, ""},
      {"a failure other than Format stops the search",
       {"broken", "second"},
       std::nullopt,
       ErrorKind::ShapeMismatch,
       "dequant broken len 4 != shape 3*2"},
      {"missing names before the failure are skipped",
       {"x", "broken", "second"},
       std::nullopt,
       ErrorKind::ShapeMismatch,
       "dequant broken len 4 != shape 3*2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = b.weight_loaded_any(c.names);
    if (c.data) {
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      EXPECT_EQ(*got->data, *c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(WeightLoaded, HugeGroupSizeFromTheFileIsRefusedWithoutAllocating) {
  CodebookTensor t = group_tensor(2, 2, 4, 1, 2, 9);
  BundleWriter w;
  w.add_codebook("w", t);
  // Copies the writer's own JSON entry and re-adds it under new names with only group_size
  // changed. The packed data stays small while the header claims far more.
  json entry = json::parse(w.config_text())["tensors"]["w"];
  entry["group_size"] = 4611686018427387904ull;  // 2^62 rows per group
  w.add_entry("w", entry);
  // 2 x 2^63 x 2 = 2^65, which wraps to 0 modulo 2^64; the overflow is still caught, before the
  // packed length is checked.
  entry["group_size"] = 9223372036854775808ull;  // 2 x 2^63 x 2 wraps
  w.add_entry("wraps", entry);
  const Bundle b = load(w);
  auto got = b.weight_loaded("w");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(got.error().message, "group codebook size 2*4611686018427387904*2 overflows");
  auto wraps = b.weight_loaded("wraps");
  ASSERT_FALSE(wraps.has_value());
  EXPECT_EQ(wraps.error().message, "group codebook size 2*9223372036854775808*2 overflows");
}

// Restores the calling thread's load record and switch.
struct LoadRecordGuard {
  // Both values are captured when the guard is constructed and written back in the destructor,
  // even when an ASSERT ends the test early.
  LoadProfile saved = profile::LOAD;
  bool saved_on = profile::LOAD_ON;
  ~LoadRecordGuard() {
    profile::LOAD = saved;
    profile::LOAD_ON = saved_on;
  }
};

TEST(WeightLoaded, TimesGoToTheLoadRecordOnlyWhenSwitchedOn) {
  // 4 groups of 16 rows cover all 64 rows, so both dequantisation and un-rotation run and take
  // measurable time.
  CodebookTensor t = group_tensor(64, 64, 4, 16, 4, 21);
  t.hadamard = {{"applied", true}, {"seed", 1}};
  BundleWriter w;
  w.add_codebook("w", t).add_f32("raw", {1}, std::vector<float>{1.0f});
  const Bundle b = load(w);
  LoadRecordGuard guard;

  // Cleared with recording off: the call must leave both timers at zero.
  profile::LOAD = {};
  profile::LOAD_ON = false;
  ASSERT_TRUE(b.weight_loaded("w").has_value());
  EXPECT_EQ(profile::LOAD.dequant_ms, 0.0);
  EXPECT_EQ(profile::LOAD.unrotate_ms, 0.0);

  profile::LOAD_ON = true;
  // A raw tensor needs no dequantisation, so it adds no dequantisation time.
  ASSERT_TRUE(b.weight_loaded("raw").has_value());
  EXPECT_EQ(profile::LOAD.dequant_ms, 0.0);
  ASSERT_TRUE(b.weight_loaded("w").has_value());
  const double d1 = profile::LOAD.dequant_ms, u1 = profile::LOAD.unrotate_ms;
  EXPECT_GT(d1, 0.0);
  EXPECT_GT(u1, 0.0);
  ASSERT_TRUE(b.weight_loaded("w").has_value());
  // Times accumulate across calls, and a repeat request is dequantised again.
  EXPECT_GT(profile::LOAD.dequant_ms, d1);  // summed, nothing cached
  EXPECT_GT(profile::LOAD.unrotate_ms, u1);
  EXPECT_FALSE(b.weight_loaded("nope").has_value());
  // weight_loaded, including a miss, never touches the bundle-load timer.
  EXPECT_EQ(profile::LOAD.bundle_ms, 0.0);
}

// A measured step that fails adds nothing: a failed dequantisation times
// nothing, and a rotation refused for its length times only the dequantisation.
TEST(WeightLoaded, FailedStepsAddNoTime) {
  CodebookTensor t = group_tensor(64, 64, 4, 16, 4, 21);
  BundleWriter w;
  w.add_codebook("w", t);
  json entry = json::parse(w.config_text())["tensors"]["w"];
  // 4 groups x 1000 rows x 64 columns x 4 bits / 8 = 128000 bytes required. The packed data holds
  // 4 x 16 x 64 x 4 / 8 = 2048 bytes.
  entry["group_size"] = 1000;  // more indices than the packed bytes hold
  w.add_entry("unpackable", entry);
  // 2 groups of 16 rows give 2048 values instead of 4096. Dequantisation succeeds, but the
  // un-rotation is then refused for the length.
  CodebookTensor short_rows = group_tensor(64, 64, 4, 16, 2, 22);  // 32 of 64 rows
  short_rows.hadamard = {{"applied", true}, {"seed", 1}};
  w.add_codebook("short", short_rows);
  const Bundle b = load(w);
  LoadRecordGuard guard;
  profile::LOAD = {};
  profile::LOAD_ON = true;

  auto unpackable = b.weight_loaded("unpackable");
  ASSERT_FALSE(unpackable.has_value());
  EXPECT_EQ(unpackable.error().message, "packed data length 2048 < required 128000");
  EXPECT_EQ(profile::LOAD.dequant_ms, 0.0);

  auto short_got = b.weight_loaded("short");
  ASSERT_FALSE(short_got.has_value());
  EXPECT_EQ(short_got.error().message, "dequant short len 2048 != shape 64*64");
  EXPECT_GT(profile::LOAD.dequant_ms, 0.0);
  EXPECT_EQ(profile::LOAD.unrotate_ms, 0.0);
}

}  // namespace
}  // namespace vemo
