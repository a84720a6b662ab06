/*
 * Tests dequant_lookup_group, which turns byte indices into floats by reading each group's own
 * slice of a shared codebook array, on the SIMD path and on the forced scalar path. Results are
 * compared bit for bit with ref_lookup, a plain loop over groups, using seeded indices and
 * codebooks that contain special values. Further cases check that the result is cut to rows*cols
 * values, also when that product wraps. They also check that empty shapes give an empty result,
 * that the lowest-placed bad index is reported, and that each shape error has its exact kind and
 * message.
 */
#include "ops/codebook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ops/cpu.h"
#include "support/float_checks.h"

namespace vemo::ops {
namespace {

using testing::bits;
using testing::expect_same_bits;

// memcpy copies the raw bits into the float, so a NaN payload set here reaches the codebook
// exactly as written.
float from_bits(std::uint32_t u) {
  float f = 0;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Codebook entries whose bits must survive the copy: NaNs with payloads, a
// negative zero, a subnormal, infinities.
std::vector<float> codebooks_for(std::uint64_t n_groups, std::uint64_t kc, std::uint32_t seed) {
  // Seeding makes a given seed yield the same codebook on the scalar and SIMD runs, so the two can
  // be compared bit for bit.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  std::vector<float> cb(n_groups * kc);
  for (float& f : cb) f = d(rng);
  const float specials[] = {from_bits(0x7FC01234u), from_bits(0xFFA00001u), -0.0f,
                            from_bits(0x00000003u), std::numeric_limits<float>::infinity()};
  // Entries 0, 3, 6, … are overwritten, cycling through the five specials: entry 0 gets the first,
  // entry 12 the fifth, and entry 15 the first again.
  for (std::size_t i = 0; i < cb.size(); i += 3) cb[i] = specials[(i / 3) % 5];
  return cb;
}

// Indices are uniform over [0, kc-1], so kc must be at least 1, because kc - 1 would wrap for kc
// 0. They fit a byte only while kc is at most 256.
std::vector<std::uint8_t> indices_for(std::uint64_t n, std::uint64_t kc, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint64_t> d(0, kc - 1);
  std::vector<std::uint8_t> idx(n);
  for (auto& v : idx) v = static_cast<std::uint8_t>(d(rng));
  return idx;
}

// Group g reads indices [g*group_rows*cols, (g+1)*group_rows*cols) from its codebook slice
// starting at g*kc. With group_rows 2, cols 37 and kc 16, group 1 maps indices 74..147 through
// entries 16..31.
std::vector<float> ref_lookup(const std::vector<std::uint8_t>& idx, const std::vector<float>& cb,
                              std::uint64_t n_groups, std::uint64_t group_rows, std::uint64_t cols,
                              std::uint64_t kc, std::uint64_t rows) {
  std::vector<float> out(idx.size(), 0.0f);
  for (std::uint64_t g = 0; g < n_groups; ++g) {
    for (std::uint64_t j = g * group_rows * cols; j < (g + 1) * group_rows * cols; ++j) {
      // The index is used unchecked, so the reference assumes every index is below kc.
      out[j] = cb[g * kc + idx[j]];
    }
  }
  // The whole array is filled first and then cut to min(cols*rows, idx.size()) values, so only
  // leading full rows are kept.
  out.resize(std::min<std::uint64_t>(cols * rows, idx.size()));
  return out;
}

// The parameter is true for the forced scalar path and false for the SIMD path.
class CodebookPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The SIMD instance is skipped rather than run on hardware without AVX2/FMA. Otherwise the
    // scalar path would be tested twice under the SIMD name.
    if (!GetParam() && !cpu::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    cpu::force_scalar(GetParam());
  }
  // force_scalar is reset after each test so that later tests run on the default path.
  void TearDown() override { cpu::force_scalar(false); }
};

INSTANTIATE_TEST_SUITE_P(Path, CodebookPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Scalar" : "Simd"; });

TEST_P(CodebookPaths, MatchesReferenceBits) {
  struct Case {
    std::uint64_t n_groups, group_rows, cols, kc;
  };
  // Codebook lengths around the register widths (8, 16) and the byte range
  // (255, 256); group lengths on and off the 32-index stride.
  const Case cases[] = {{1, 1, 1, 1},    {3, 2, 37, 16},  {2, 4, 32, 16}, {4, 3, 11, 8},
                        {2, 5, 13, 7},   {3, 2, 40, 9},   {2, 8, 33, 17}, {2, 3, 64, 100},
                        {2, 2, 70, 255}, {2, 2, 70, 256}, {1, 1, 31, 2},  {5, 1, 1, 16}};
  // In every case rows covers all groups, so the whole result is compared with no cut.
  for (const auto& c : cases) {
    const std::uint64_t n = c.n_groups * c.group_rows * c.cols;
    // The seed n + kc differs between cases, so each shape gets its own indices.
    const auto idx = indices_for(n, c.kc, static_cast<std::uint32_t>(n + c.kc));
    const auto cb = codebooks_for(c.n_groups, c.kc, static_cast<std::uint32_t>(c.kc));
    const std::uint64_t rows = c.n_groups * c.group_rows;
    // The codebook has n_groups*kc entries and the index array has n_groups*group_rows*cols
    // entries, which are exactly the lengths the function checks.
    auto got = dequant_lookup_group(idx, cb, c.n_groups, c.group_rows, c.cols, c.kc, rows);
    ASSERT_TRUE(got) << got.error().message;
    expect_same_bits(*got, ref_lookup(idx, cb, c.n_groups, c.group_rows, c.cols, c.kc, rows),
                     "kc " + std::to_string(c.kc) + " cols " + std::to_string(c.cols));
  }
}

// Several megabytes of result (huge-page advice applies), cut inside the
// second group.
TEST_P(CodebookPaths, LargeResultMatchesReferenceBits) {
  // The index array holds 3*700*1024 = 2,150,400 values. rows 1500 keeps 1,536,000 of them, and
  // rows 1400..1499 of those come from the group with g = 2.
  const std::uint64_t n_groups = 3, group_rows = 700, cols = 1024, kc = 16;
  const auto idx = indices_for(n_groups * group_rows * cols, kc, 6);
  const auto cb = codebooks_for(n_groups, kc, 7);
  auto got = dequant_lookup_group(idx, cb, n_groups, group_rows, cols, kc, 1500);
  ASSERT_TRUE(got);
  expect_same_bits(*got, ref_lookup(idx, cb, n_groups, group_rows, cols, kc, 1500), "large");
}

TEST_P(CodebookPaths, ResultLengthFollowsRows) {
  // Two groups of 3 rows of 45 give 270 values. Each want_len is min(rows, 6)*45, so rows 1 keeps
  // 45 values and cuts inside group 0.
  const std::uint64_t n_groups = 2, group_rows = 3, cols = 45, kc = 16;
  const auto idx = indices_for(n_groups * group_rows * cols, kc, 1);
  const auto cb = codebooks_for(n_groups, kc, 2);
  struct Case {
    std::uint64_t rows;
    std::size_t want_len;
  };
  // Fewer rows cut the result (also inside the first group); more keep every
  // value; a rows*cols product past 64 bits keeps every value too, also where
  // it would wrap to a small count (45 * 409927646082434481 = 2^64 + 29).
  const Case cases[] = {{0, 0},
                        {1, 45},
                        {2, 90},
                        {4, 180},
                        {6, 270},
                        {7, 270},
                        {1000, 270},
                        {std::numeric_limits<std::uint64_t>::max(), 270},
                        {409927646082434481ull, 270}};
  // The reference is built once with all 6 rows, and each expected result is a prefix of it.
  const auto full = ref_lookup(idx, cb, n_groups, group_rows, cols, kc, 6);
  for (const auto& c : cases) {
    auto got = dequant_lookup_group(idx, cb, n_groups, group_rows, cols, kc, c.rows);
    ASSERT_TRUE(got);
    expect_same_bits(*got, std::vector<float>(full.begin(), full.begin() + c.want_len),
                     "rows " + std::to_string(c.rows));
  }
}

// Every case has a zero index count and a zero codebook size, so the empty spans match both
// expected lengths. An n_groups of 2^62 would make a per-group loop run far too long.
TEST_P(CodebookPaths, EmptyInputs) {
  // No groups, or groups with nothing in them, give an empty result without
  // walking the (possibly huge) group count.
  struct Case {
    std::uint64_t n_groups, group_rows, cols, kc;
  };
  const Case cases[] = {{0, 4, 4, 16},
                        {0, 0, 0, 0},
                        {std::uint64_t{1} << 62, 0, 5, 0},
                        {std::uint64_t{1} << 62, 7, 0, 0}};
  for (const auto& c : cases) {
    // A rows value of 10 is passed, yet the result must still be empty because there are no
    // indices.
    auto got = dequant_lookup_group({}, {}, c.n_groups, c.group_rows, c.cols, c.kc, 10);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
  }
}

// The reported index is the lowest-placed bad one across the whole array, not the first one
// planted. For example, plants at 70, 40 and 150 report position 40's value 17. Indices in rows
// that the cut drops are still checked.
TEST_P(CodebookPaths, FirstBadIndexIsReported) {
  // Valid indices everywhere, then the planted bad ones. Codebooks of 16
  // entries (register table), 100 (gathered) and 0 (every index is bad);
  // groups longer than one lookup chunk; kept rows that end inside a group.
  struct Case {
    const char* name;
    std::uint64_t n_groups, group_rows, cols, kc, rows;
    std::vector<std::pair<std::size_t, std::uint8_t>> plant;
    std::string message;
  };
  const Case cases[] = {
      {"equal to kc", 2, 1, 100, 16, 2, {{5, 16}}, "index 16 >= kc 16"},
      {"first of several in order", 2, 1, 100, 16, 2, {{70, 200}, {40, 17}, {150, 16}},
       "index 17 >= kc 16"},
      {"in the scalar tail of a group", 2, 1, 100, 16, 2, {{97, 31}}, "index 31 >= kc 16"},
      {"in the second group", 2, 1, 100, 16, 2, {{131, 255}}, "index 255 >= kc 16"},
      {"beyond the kept rows", 2, 1, 100, 16, 1, {{150, 20}}, "index 20 >= kc 16"},
      {"last index", 2, 1, 100, 16, 1, {{199, 16}}, "index 16 >= kc 16"},
      {"gathered codebook", 2, 1, 100, 100, 2, {{70, 101}, {33, 100}}, "index 100 >= kc 100"},
      {"gathered, second group", 2, 1, 100, 100, 2, {{164, 255}}, "index 255 >= kc 100"},
      {"empty codebook", 1, 1, 40, 0, 1, {}, "index 0 >= kc 0"},
      {"past the first chunk", 1, 4, 2000, 16, 4, {{7000, 40}, {7001, 17}}, "index 40 >= kc 16"},
      {"after the kept part of the same group", 2, 4, 50, 16, 3, {{170, 99}, {320, 16}},
       "index 99 >= kc 16"},
      {"kept part of a group before its dropped part", 2, 4, 50, 16, 3, {{160, 18}, {140, 19}},
       "index 19 >= kc 16"},
  };
  for (const auto& c : cases) {
    const std::uint64_t n = c.n_groups * c.group_rows * c.cols;
    // With kc 0 indices_for cannot be used, because kc - 1 would wrap, so zeros are used instead.
    // Each of them already fails, because 0 >= 0.
    auto idx = c.kc == 0 ? std::vector<std::uint8_t>(n, 0) : indices_for(n, c.kc, 3);
    // Plants are applied after generation, so they overwrite random indices at exact positions.
    for (const auto& [pos, v] : c.plant) idx[pos] = v;
    const auto cb = codebooks_for(c.n_groups, c.kc, 4);
    auto got = dequant_lookup_group(idx, cb, c.n_groups, c.group_rows, c.cols, c.kc, c.rows);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::Quant) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
  // With 256 entries or more every byte is a valid index.
  std::vector<std::uint8_t> all(256);
  // These are all 256 byte values, in reverse order, so every possible index is looked up once.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (const std::uint64_t kc : {256u, 300u}) {
    const auto cb = codebooks_for(1, kc, 5);
    // One group of one row of 256 columns. With kc 256 or 300 no byte can reach kc, so the call
    // must succeed.
    auto got = dequant_lookup_group(all, cb, 1, 1, 256, kc, 1);
    ASSERT_TRUE(got) << got.error().message;
    expect_same_bits(*got, ref_lookup(all, cb, 1, 1, 256, kc, 1), "kc " + std::to_string(kc));
  }
}

// A plain TEST, so it runs on whichever path the processor selects. Here the shape is 2*2*3 = 12
// indices and 2*16 = 32 codebook entries. The index length is checked before the codebook length,
// and it fails with ShapeMismatch, while codebook problems fail with Quant.
TEST(Codebook, ErrorsExactly) {
  struct Case {
    const char* name;
    std::size_t n_idx, n_cb;
    std::uint64_t n_groups, group_rows, cols, kc;
    ErrorKind kind;
    std::string message;
  };
  // Two factors of 2^32 multiply to 2^64, which wraps to 0 in 64 bits.
  const std::uint64_t big = std::uint64_t{1} << 32;
  const Case cases[] = {
      {"indices short", 11, 32, 2, 2, 3, 16, ErrorKind::ShapeMismatch,
       "dequant indices length mismatch"},
      {"indices long", 13, 32, 2, 2, 3, 16, ErrorKind::ShapeMismatch,
       "dequant indices length mismatch"},
      {"both wrong: indices first", 5, 7, 2, 2, 3, 16, ErrorKind::ShapeMismatch,
       "dequant indices length mismatch"},
      {"codebook short", 12, 31, 2, 2, 3, 16, ErrorKind::Quant, "dequant codebook length mismatch"},
      {"codebook long", 12, 33, 2, 2, 3, 16, ErrorKind::Quant, "dequant codebook length mismatch"},
      {"no groups, codebook given", 0, 16, 0, 2, 3, 16, ErrorKind::Quant,
       "dequant codebook length mismatch"},
      // 2^32 * 2^32 * 1 wraps to 0, which the empty index array would match.
      {"index count overflows", 0, 0, big, big, 1, 0, ErrorKind::ShapeMismatch,
       "dequant indices size overflows: n_groups*group_rows*cols=4294967296*4294967296*1"},
      {"index count overflows in the last product", 0, 0, 3, 1, (std::uint64_t{1} << 63) + 1, 0,
       ErrorKind::ShapeMismatch,
       "dequant indices size overflows: n_groups*group_rows*cols=3*1*9223372036854775809"},
      // 2^62 + 4 groups of 4 entries wrap to 16, the length of the codebooks.
      {"codebook size overflows", 0, 16, (std::uint64_t{1} << 62) + 4, 0, 1, 4, ErrorKind::Quant,
       "dequant codebook size overflows: n_groups*kc=4611686018427387908*4"},
  };
  // Overflow must be detected before the length comparisons. For example, (2^62+4)*4 = 2^64+16
  // wraps to 16, which would equal n_cb.
  for (const auto& c : cases) {
    // The contents of these arrays don't matter, because every case fails on shape before any
    // lookup.
    const std::vector<std::uint8_t> idx(c.n_idx, 0);
    const std::vector<float> cb(c.n_cb, 1.0f);
    auto got = dequant_lookup_group(idx, cb, c.n_groups, c.group_rows, c.cols, c.kc, 1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace vemo::ops
