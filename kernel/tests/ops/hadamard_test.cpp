/*
 * Tests the Hadamard ops bit for bit against plain references written from the definition. These
 * are fwht, a normalized in-place transform of power-of-two length; pow2_tile_sizes, which splits
 * a count into descending powers of two; hadamard_blocked_rows, which transforms each column over
 * row tiles of those sizes with optional seeded sign flips before or after; and hdm_linear, a
 * linear layer whose output rows get that blocked transform. Most tests run on both the SIMD and
 * forced-scalar paths, and the expected results come from the ref_ functions. Other tests check
 * round trips within a tolerance, equal bits under any thread count, and exact errors that leave
 * the buffer unchanged.
 */
#include "ops/hadamard.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ops/cpu.h"
#include "ops/linear.h"
#include "support/float_checks.h"

namespace vemo::ops {
namespace {

using testing::bits;
using testing::expect_same_bits;

using Seed = std::optional<std::uint64_t>;

// This is the scale used when n is 2. The FwhtWorkedValues test checks that it matches the bits of
// 1.0f / sqrt(2.0f).
constexpr float kC2 = 0.70710677f;  // 1/sqrt(2) in single precision

// Values over many binades, with a sprinkling of infinities and huge values so
// that butterflies overflow and produce NaNs on the way.
std::vector<float> test_floats(std::size_t n, std::uint32_t seed, bool specials = false) {
  // Magnitudes span 2^-8 to 2^8 times a mantissa in (-1, 1).
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-8, 8);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<float> v(n);
  for (float& f : v) {
    f = std::ldexp(mant(rng), exp(rng));
    if (specials) {
      // Each special has a 1 in 41 chance per value. At 3.0e38 a butterfly sum overflows to
      // infinity, and infinity minus infinity then gives NaN.
      const int p = pick(rng);
      if (p == 0) f = std::numeric_limits<float>::infinity();
      if (p == 1) f = -std::numeric_limits<float>::infinity();
      if (p == 2) f = 3.0e38f;
    }
  }
  return v;
}

// Round trips lose a few units in the last place of the largest values.
float round_trip_tolerance(const std::vector<float>& v) {
  // The tolerance is 1e-5 of the largest magnitude: a largest value of 200 allows an error of
  // 0.002 in every element.
  float m = 0;
  for (const float f : v) m = std::max(m, std::fabs(f));
  return 1e-5f * m;
}

// ---- Plain references, written from the definition. ----

void ref_fwht(float* x, std::uint64_t n) {
  // A single value is left untouched. For n 4, the stride h takes 1 then 2: [1,0,0,0] becomes
  // [1,1,0,0], then [1,1,1,1], then 0.5 in each place after scaling.
  if (n == 1) return;
  for (std::uint64_t h = 1; h < n; h *= 2) {
    for (std::uint64_t s = 0; s < n; s += 2 * h) {
      for (std::uint64_t i = s; i < s + h; ++i) {
        const float a = x[i];
        const float b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
    }
  }
  // The reciprocal of the rounded root is taken once and then multiplied in, so the rounding
  // happens in that order and the bits match the op being tested.
  const float root = std::sqrt(static_cast<float>(n));
  const float c = 1.0f / root;
  for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] * c;
}

std::vector<std::uint64_t> ref_tiles(std::uint64_t k) {
  // This is a greedy split into the largest power of two that still fits. For example, 7 gives 4,
  // 2, 1, and 96 gives 64, 32.
  std::vector<std::uint64_t> out;
  std::uint64_t rest = k;
  while (rest != 0) {
    std::uint64_t p = 1;
    while (2 * p <= rest) p *= 2;
    out.push_back(p);
    rest -= p;
  }
  return out;
}

// SplitMix64: the state is advanced before each output is mixed.
std::vector<std::uint64_t> ref_splitmix(std::uint64_t state, std::uint64_t count) {
  // Unsigned arithmetic wraps modulo 2^64, which the mixing relies on.
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    state = state + 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    out.push_back(z);
  }
  return out;
}

std::vector<float> ref_signs(std::uint64_t seed, std::uint64_t r0, std::uint64_t t) {
  std::vector<float> out;
  // Each tile's stream is seeded with seed xor a multiple of its first row r0, so tiles starting
  // past row 0 get their own signs, and r0 0 uses the seed unchanged. An even output gives +1 and
  // an odd one gives -1.
  for (const std::uint64_t z : ref_splitmix(seed ^ (r0 * 0x9E3779B97F4A7C15ull), t)) {
    out.push_back(z % 2 == 0 ? 1.0f : -1.0f);
  }
  return out;
}

std::vector<float> ref_blocked(std::vector<float> x, std::uint64_t rows, std::uint64_t cols,
                               Seed seed, bool signs_after) {
  // x is taken by value, and the transformed copy is returned.
  std::uint64_t r0 = 0;
  for (const std::uint64_t t : ref_tiles(rows)) {
    std::vector<float> sign;
    // One sign per row of the tile, shared by every column.
    if (seed) sign = ref_signs(*seed, r0, t);
    for (std::uint64_t c = 0; c < cols; ++c) {
      std::vector<float> v(t);
      for (std::uint64_t i = 0; i < t; ++i) v[i] = x[(r0 + i) * cols + c];
      if (!seed) {
        // With no seed, a one-row tile is left exactly as it is.
        if (t >= 2) ref_fwht(v.data(), t);
      } else if (signs_after) {
        // A one-row tile still gets its sign here, because ref_fwht leaves a single value alone,
        // so seed 0 negates a one-row block.
        ref_fwht(v.data(), t);
        for (std::uint64_t i = 0; i < t; ++i) v[i] = sign[i] * v[i];
      } else {
        // Applying the signs first and the transform second makes this the inverse of the
        // signs-after order, since the normalized transform undoes itself and each sign squared is
        // 1.
        for (std::uint64_t i = 0; i < t; ++i) v[i] = sign[i] * v[i];
        ref_fwht(v.data(), t);
      }
      // The tile's column values are written back at the same strided places they were read from.
      for (std::uint64_t i = 0; i < t; ++i) x[(r0 + i) * cols + c] = v[i];
    }
    r0 += t;
  }
  return x;
}

std::vector<float> ref_hdm_linear(const std::vector<float>& x, const std::vector<float>& w,
                                  std::uint64_t out_f, std::uint64_t in_f, Seed seed) {
  // Each output row is built separately, and r0 restarts at 0 per row, so every row gets the same
  // signs.
  const std::uint64_t rows = x.size() / in_f;
  std::vector<float> y;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<float> row(out_f);
    for (std::uint64_t o = 0; o < out_f; ++o) {
      float s = 0.0f;
      for (std::uint64_t i = 0; i < in_f; ++i) {
        // The product is rounded before it is added, and the sum runs in index order, which fixes
        // the expected bits.
        const float p = x[r * in_f + i] * w[o * in_f + i];
        s = s + p;
      }
      row[o] = s;
    }
    // The output row is treated as an out_f by 1 block with the signs applied after the transform.
    row = ref_blocked(row, out_f, 1, seed, true);
    y.insert(y.end(), row.begin(), row.end());
  }
  return y;
}

// Runs every test body on the AVX2 path (where the processor has it) and on
// the scalar path.
class HadamardPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is true for the forced scalar path. The SIMD instance is skipped on processors
  // without AVX2/FMA.
  void SetUp() override {
    if (!GetParam() && !cpu::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    cpu::force_scalar(GetParam());
  }
  // The scalar override is cleared so that later tests use the default path.
  void TearDown() override { cpu::force_scalar(false); }
};

INSTANTIATE_TEST_SUITE_P(Path, HadamardPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Scalar" : "Simd"; });

// ---- fwht ----

TEST_P(HadamardPaths, FwhtWorkedValues) {
  // [1,1,1,1] becomes [2,0,2,0] at h 1, then [4,0,0,0] at h 2, and [2,0,0,0] after multiplying by
  // 1/2.
  std::vector<float> ones{1, 1, 1, 1};
  ASSERT_TRUE(fwht(ones));
  expect_same_bits(ones, {2, 0, 0, 0}, "[1,1,1,1]");

  std::vector<float> unit{1, 0, 0, 0};
  ASSERT_TRUE(fwht(unit));
  expect_same_bits(unit, {0.5f, 0.5f, 0.5f, 0.5f}, "[1,0,0,0]");

  const float a = 1.3f, b = -0.2f;
  std::vector<float> pair{a, b};
  ASSERT_TRUE(fwht(pair));
  EXPECT_EQ(bits(kC2), bits(1.0f / std::sqrt(2.0f)));
  expect_same_bits(pair, {(a + b) * kC2, (a - b) * kC2}, "[a,b]");

  // A single value is not scaled, whatever it is.
  for (const float v : {3.0f, -0.0f, std::numeric_limits<float>::infinity()}) {
    // Negative zero and infinity must keep their bits too.
    std::vector<float> one{v};
    ASSERT_TRUE(fwht(one));
    EXPECT_EQ(bits(one[0]), bits(v));
  }
}

TEST_P(HadamardPaths, FwhtMatchesReferenceBits) {
  // The sizes run over the 14 powers of two from 1 to 8192, each with and without specials.
  for (std::uint64_t n = 1; n <= 8192; n *= 2) {
    for (const bool specials : {false, true}) {
      auto x = test_floats(n, static_cast<std::uint32_t>(n) + 7, specials);
      auto want = x;
      ref_fwht(want.data(), n);
      ASSERT_TRUE(fwht(x));
      expect_same_bits(x, want, "n " + std::to_string(n));
    }
  }
}

TEST_P(HadamardPaths, FwhtTwiceRestoresInput) {
  for (const std::uint64_t n : {2u, 8u, 64u, 1024u}) {
    // Specials are left out here, because NaN and infinity would not come back.
    const auto orig = test_floats(n, 3);
    auto x = orig;
    ASSERT_TRUE(fwht(x));
    ASSERT_TRUE(fwht(x));
    const float tol = round_trip_tolerance(orig);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], orig[i], tol) << "n " << n;
  }
}

// Natural (Sylvester) order: element k is sum_j (-1)^popcount(j & k) x[j] / sqrt(n).
TEST(Hadamard, FwhtIsNaturalOrderTransform) {
  // With n 16 the scale is 1/sqrt(16) = 1/4, which is the divisor used below.
  const std::uint64_t n = 16;
  const auto x = test_floats(n, 11);
  auto y = x;
  ASSERT_TRUE(fwht(y));
  // Rounding error grows with the magnitudes summed, not with the result.
  double magnitude = 0;
  for (const float v : x) magnitude += std::fabs(v);
  for (std::uint64_t k = 0; k < n; ++k) {
    double s = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      // Even parity of j & k adds x[j], and odd parity subtracts it.
      s += (__builtin_popcountll(j & k) % 2 ? -1.0 : 1.0) * x[j];
    }
    EXPECT_NEAR(y[k], s / 4.0, 1e-6 * magnitude) << "k " << k;
  }
}

// ---- pow2_tile_sizes ----

TEST(Hadamard, TileSizes) {
  struct Case {
    std::uint64_t k;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {1, {1}}, {2, {2}}, {7, {4, 2, 1}}, {96, {64, 32}}, {128, {128}}, {2049, {2048, 1}},
  };
  for (const auto& c : cases) {
    auto got = pow2_tile_sizes(c.k);
    ASSERT_TRUE(got) << c.k;
    EXPECT_EQ(*got, c.want) << c.k;
  }
  // The largest accepted count: every power of two from 2^62 down to 1.
  const std::uint64_t top = (std::uint64_t{1} << 63) - 1;
  // 2^63 - 1 is 63 one bits, so the split yields 63 tiles from 2^62 down to 1.
  auto got = pow2_tile_sizes(top);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 63u);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ((*got)[i], std::uint64_t{1} << (62 - i));
  // 5000 splits into 4096 + 512 + 256 + 128 + 8.
  EXPECT_EQ(*pow2_tile_sizes(5000), ref_tiles(5000));
}

// ---- hadamard_blocked_rows ----

TEST_P(HadamardPaths, BlockedRowsWorkedValues) {
  // Here x = [1,3] is 2 rows by 1 column. The transform gives [4c, -2c]. Seed 0's signs (-1, +1)
  // applied after give [-4c, -2c]. Applied before, they give [-1, 3] and then [2c, -4c].
  const float c = kC2;
  struct Case {
    const char* name;
    Seed seed;
    bool after;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"no seed", std::nullopt, true, {4 * c, -2 * c}},
      {"seed 0 signs after", 0, true, {-4 * c, -2 * c}},
      {"seed 0 signs before", 0, false, {2 * c, -4 * c}},
  };
  for (const auto& k : cases) {
    std::vector<float> x{1, 3};
    ASSERT_TRUE(hadamard_blocked_rows(x, 2, 1, k.seed, k.after)) << k.name;
    expect_same_bits(x, k.want, k.name);
  }

  // Three rows: rows 0 and 1 form a tile of two, row 2 a tile of one.
  std::vector<float> x{1, 2, 3, 4, 5, 6};
  // Column 0 (1, 3) becomes (4c, -2c), and column 1 (2, 4) becomes (6c, -2c). Row 2 is a tile of
  // one with no seed, so 5 and 6 stay as they are.
  ASSERT_TRUE(hadamard_blocked_rows(x, 3, 2, std::nullopt, true));
  expect_same_bits(x, {4 * c, 6 * c, -2 * c, -2 * c, 5, 6}, "rows 3 cols 2");
}

// The generator behind the references is the published one: its first
// outputs from state 0 are well known.
TEST(Hadamard, ReferenceGeneratorIsSplitMix64) {
  const std::vector<std::uint64_t> want{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                        0x06C45D188009454Full, 0xF88BB8A8724C81ECull};
  EXPECT_EQ(ref_splitmix(0, 4), want);
}

TEST_P(HadamardPaths, SeedZeroSigns) {
  // fwht([1,0,0,0]) is 0.5 everywhere, so the signs show directly.
  std::vector<float> x{1, 0, 0, 0};
  // A one-row block has a single tile whose one sign from seed 0 is -1, so every column is negated
  // and 0.0 becomes -0.0.
  ASSERT_TRUE(hadamard_blocked_rows(x, 4, 1, 0, true));
  expect_same_bits(x, {-0.5f, 0.5f, -0.5f, 0.5f}, "signs of seed 0");
  expect_same_bits(ref_signs(0, 0, 4), {-1, 1, -1, 1}, "reference signs of seed 0");

  // One row: no seed leaves it alone, seed 0 negates every value.
  const std::vector<float> row{1.5f, -2.0f, 0.0f, 7.0f, -0.25f};
  auto plain = row;
  ASSERT_TRUE(hadamard_blocked_rows(plain, 1, 5, std::nullopt, true));
  expect_same_bits(plain, row, "rows 1 no seed");
  for (const bool after : {true, false}) {
    auto signed_row = row;
    ASSERT_TRUE(hadamard_blocked_rows(signed_row, 1, 5, 0, after));
    expect_same_bits(signed_row, {-1.5f, 2.0f, -0.0f, -7.0f, 0.25f}, "rows 1 seed 0");
  }
}

struct Shape {
  std::uint64_t rows;
  std::uint64_t cols;
};

// Row counts with one and several tiles (tiles that start past row 0 take
// their own sign streams); column counts on and off the lane width of eight
// and spanning several column panels of every width (16 to 128 columns).
const Shape kShapes[] = {{1, 1},     {2, 1},     {3, 2},     {7, 9},    {8, 8},
                         {96, 33},   {100, 64},  {255, 17},  {130, 1},  {2048, 1},
                         {513, 70},  {1024, 40}, {16, 100},  {5, 31},   {64, 300},
                         {300, 150}, {2048, 70}, {4096, 20}, {8192, 17}};

TEST_P(HadamardPaths, BlockedRowsMatchReferenceBits) {
  // The cases are no seed, seed 0, and a wide seed whose xor with the tile offset reaches the high
  // bits.
  const Seed seeds[] = {std::nullopt, 0, 0x123456789ABCDEFull};
  for (const auto& s : kShapes) {
    for (const bool specials : {false, true}) {
      const auto x =
          test_floats(s.rows * s.cols, static_cast<std::uint32_t>(s.rows * 31 + s.cols), specials);
      for (const Seed seed : seeds) {
        for (const bool after : {true, false}) {
          auto got = x;
          ASSERT_TRUE(hadamard_blocked_rows(got, s.rows, s.cols, seed, after));
          expect_same_bits(got, ref_blocked(x, s.rows, s.cols, seed, after),
                           "rows " + std::to_string(s.rows) + " cols " + std::to_string(s.cols) +
                               " seed " + (seed ? std::to_string(*seed) : "none") +
                               (after ? " after" : " before"));
        }
      }
    }
  }
}

// A block of several megabytes: its result buffer is big enough for the
// huge-page advice to apply.
TEST_P(HadamardPaths, LargeBlockMatchesReferenceBits) {
  // 1100*1200 = 1,320,000 floats, about 5.3 MB. The 1100 rows form tiles of 1024, 64, 8 and 4.
  const std::uint64_t rows = 1100, cols = 1200;
  const auto x = test_floats(rows * cols, 31);
  auto got = x;
  ASSERT_TRUE(hadamard_blocked_rows(got, rows, cols, 9, true));
  expect_same_bits(got, ref_blocked(x, rows, cols, 9, true), "rows 1100 cols 1200");
}

TEST_P(HadamardPaths, SignsBeforeThenAfterRestoresBlock) {
  // Signs before and then signs after give S·H·H·S = identity, up to rounding. Without a seed the
  // plain transform is applied twice.
  for (const auto& s : {Shape{100, 7}, Shape{64, 40}, Shape{13, 3}}) {
    const auto orig = test_floats(s.rows * s.cols, 5);
    for (const Seed seed : {Seed{42}, Seed{std::nullopt}}) {
      auto x = orig;
      ASSERT_TRUE(hadamard_blocked_rows(x, s.rows, s.cols, seed, false));
      // Checking that the first call changed the block shows that the round trip did real work.
      bool changed = false;
      for (std::size_t i = 0; i < x.size(); ++i) changed |= bits(x[i]) != bits(orig[i]);
      EXPECT_TRUE(changed);
      ASSERT_TRUE(hadamard_blocked_rows(x, s.rows, s.cols, seed, true));
      const float tol = round_trip_tolerance(orig);
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(x[i], orig[i], tol) << "rows " << s.rows << " element " << i;
      }
    }
  }
}

TEST_P(HadamardPaths, SameBitsForAnyThreadCount) {
  const std::uint64_t rows = 300, cols = 257;
  const auto x = test_floats(rows * cols, 9);
  for (const bool after : {true, false}) {
    auto pooled = x;
    ASSERT_TRUE(hadamard_blocked_rows(pooled, rows, cols, 77, after));
    auto single = x;
    // An arena of one thread runs everything serially. Its bits must equal the pooled run, so
    // splitting the work must not change the order of rounding.
    tbb::task_arena arena(1);
    arena.execute([&] { ASSERT_TRUE(hadamard_blocked_rows(single, rows, cols, 77, after)); });
    expect_same_bits(pooled, single, "blocked rows, one thread vs pool");
  }

  // 96 outputs split into tiles of 64 and 32, with 5 activation rows.
  const std::uint64_t in_f = 40, out_f = 96;
  const auto ax = test_floats(5 * in_f, 1);
  const auto w = test_floats(out_f * in_f, 2);
  auto pooled = hdm_linear(ax, w, out_f, in_f, 3);
  ASSERT_TRUE(pooled);
  Result<std::vector<float>> single;
  tbb::task_arena arena(1);
  arena.execute([&] { single = hdm_linear(ax, w, out_f, in_f, 3); });
  ASSERT_TRUE(single);
  expect_same_bits(*pooled, *single, "hdm_linear, one thread vs pool");
}

TEST(Hadamard, SimdAndScalarPathsAgree) {
  // As a plain TEST this first runs on the default SIMD path. It then forces scalar for the second
  // run and clears the override before asserting, because a failed ASSERT returns early and no
  // TearDown would reset the override.
  if (!cpu::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  const std::uint64_t rows = 777, cols = 45;
  const auto x = test_floats(rows * cols, 21, true);
  auto fast = x;
  ASSERT_TRUE(hadamard_blocked_rows(fast, rows, cols, 5, true));
  cpu::force_scalar(true);
  auto slow = x;
  const auto st = hadamard_blocked_rows(slow, rows, cols, 5, true);
  cpu::force_scalar(false);
  ASSERT_TRUE(st);
  expect_same_bits(fast, slow, "simd vs scalar");
}

// ---- hdm_linear ----

TEST_P(HadamardPaths, HdmLinearMatchesReferenceBits) {
  struct Case {
    std::uint64_t rows, out_f, in_f;
  };
  // The output counts 1, 6, 96, 128 and 7 give tile splits of {1}, {4,2}, {64,32}, {128} and
  // {4,2,1}.
  const Case cases[] = {{1, 1, 3}, {3, 6, 5}, {4, 96, 17}, {2, 128, 9}, {1, 7, 8}};
  for (const auto& k : cases) {
    const auto x = test_floats(k.rows * k.in_f, 12);
    const auto w = test_floats(k.out_f * k.in_f, 13);
    for (const Seed seed : {Seed{}, Seed{0}, Seed{99}}) {
      auto got = hdm_linear(x, w, k.out_f, k.in_f, seed);
      ASSERT_TRUE(got);
      expect_same_bits(*got, ref_hdm_linear(x, w, k.out_f, k.in_f, seed),
                       "out_f " + std::to_string(k.out_f));
    }
  }
}

TEST(Hadamard, HdmLinearRotatesEveryRowAlike) {
  // Two equal activation rows must come out equal: the signs restart per row.
  const std::uint64_t in_f = 6, out_f = 12;
  // The row is copied twice into x, so both activation rows are equal.
  auto row = test_floats(in_f, 4);
  std::vector<float> x = row;
  x.insert(x.end(), row.begin(), row.end());
  const auto w = test_floats(out_f * in_f, 8);
  auto y = hdm_linear(x, w, out_f, in_f, 1234);
  ASSERT_TRUE(y);
  ASSERT_EQ(y->size(), 2 * out_f);
  const std::vector<float> first(y->begin(), y->begin() + out_f);
  const std::vector<float> second(y->begin() + out_f, y->end());
  expect_same_bits(second, first, "second row");

  // out_f 1 without a seed is the plain linear layer.
  const auto w1 = test_floats(in_f, 8);
  // A single output is a tile of one, which is not transformed without a seed, so the result must
  // equal ops::linear.
  auto one = hdm_linear(x, w1, 1, in_f, std::nullopt);
  auto plain = linear(x, w1, 1, in_f);
  ASSERT_TRUE(one);
  ASSERT_TRUE(plain);
  expect_same_bits(*one, *plain, "out_f 1");

  // No activation rows: nothing to transform.
  auto empty = hdm_linear({}, w, out_f, in_f, 5);
  // An empty x means zero rows, so the result is empty even with a seed.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- Failures ----

template <class T>
Status status_of(const Result<T>& r) {
  // An empty Status stands for success, and on failure only the error is kept.
  if (r) return {};
  return std::unexpected(r.error());
}

TEST(Hadamard, ErrorsExactly) {
  struct Case {
    const char* name;
    std::function<Status()> call;
    ErrorKind kind;
    std::string message;
  };
  const std::uint64_t big = std::uint64_t{1} << 32;
  std::vector<float> buf = test_floats(12, 17);
  const std::vector<float> w6(6, 1.0f);
  // buf holds 12 values, so every shape in the cases below must be checked against that length.
  // Lengths 0, 3 and 12 are not powers of two.
  const Case cases[] = {
      {"fwht 0", [&] { return fwht(std::span<float>(buf.data(), 0)); }, ErrorKind::ShapeMismatch,
       "fwht length must be power of two"},
      {"fwht 3", [&] { return fwht(std::span<float>(buf.data(), 3)); }, ErrorKind::ShapeMismatch,
       "fwht length must be power of two"},
      {"fwht 12", [&] { return fwht(buf); }, ErrorKind::ShapeMismatch,
       "fwht length must be power of two"},
      {"tiles 0", [] { return status_of(pow2_tile_sizes(0)); }, ErrorKind::ShapeMismatch,
       "pow2_tile_sizes expects k>=1"},
      {"tiles 2^63", [] { return status_of(pow2_tile_sizes(std::uint64_t{1} << 63)); },
       ErrorKind::ShapeMismatch, "pow2_tile_sizes expects k<2^63, got 9223372036854775808"},
      {"tiles max",
       [] { return status_of(pow2_tile_sizes(std::numeric_limits<std::uint64_t>::max())); },
       ErrorKind::ShapeMismatch, "pow2_tile_sizes expects k<2^63, got 18446744073709551615"},
      {"rows 0", [&] { return hadamard_blocked_rows(buf, 0, 12, 1, true); },
       ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch"},
      {"cols 0", [&] { return hadamard_blocked_rows(buf, 12, 0, 1, true); },
       ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch"},
      {"length", [&] { return hadamard_blocked_rows(buf, 5, 2, std::nullopt, true); },
       ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch"},
      {"length over", [&] { return hadamard_blocked_rows(buf, 13, 1, 0, false); },
       ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch"},
      // 2^32 * 2^32 wraps to 0 and 4 * (2^62 + 3) to 12, the length of buf.
      {"rows*cols overflow", [&] { return hadamard_blocked_rows(buf, big, big, 1, true); },
       ErrorKind::ShapeMismatch,
       "hadamard_blocked_rows size overflows: rows*cols=4294967296*4294967296"},
      {"rows*cols wraps to length",
       [&] {
         // 4*(2^62+3) = 2^64+12 wraps to 12, which equals buf's length, so the overflow must be
         // caught before the length test.
         return hadamard_blocked_rows(buf, 4, (std::uint64_t{1} << 62) + 3, std::nullopt, true);
       },
       ErrorKind::ShapeMismatch,
       "hadamard_blocked_rows size overflows: rows*cols=4*4611686018427387907"},
      {"hdm x not divisible",
       [&] { return status_of(hdm_linear(std::span<const float>(buf.data(), 6), w6, 3, 4, 0)); },
       ErrorKind::ShapeMismatch, "linear x len 6 not divisible by in_f 4"},
      {"hdm weight length",
       [&] {
         // Here 4 values of x give 2 rows for in_f 2, but the weight has 5 values where out_f*in_f
         // is 6.
         return status_of(hdm_linear(std::span<const float>(buf.data(), 4),
                                     std::span<const float>(w6.data(), 5), 3, 2, 0));
       },
       ErrorKind::ShapeMismatch, "linear weight length mismatch: got 5 want out_f*in_f=3*2=6"},
      {"hdm out_f 0",
       [&] {
         // With out_f 0 the empty weight passes the linear checks, and then splitting the output
         // by out_f fails.
         return status_of(
             hdm_linear(std::span<const float>(buf.data(), 8), {}, 0, 4, std::nullopt));
       },
       ErrorKind::ShapeMismatch, "hdm_linear output not divisible by out_f"},
      {"hdm empty x out_f 0", [&] { return status_of(hdm_linear({}, {}, 0, 4, 7)); },
       ErrorKind::ShapeMismatch, "hdm_linear output not divisible by out_f"},
      // ops::linear refuses zero input features before the out_f test runs.
      {"hdm in_f 0 out_f 0", [&] { return status_of(hdm_linear({}, {}, 0, 0, 7)); },
       ErrorKind::ShapeMismatch, "linear in_f must be positive"},
  };
  for (const auto& c : cases) {
    // A copy is taken before each call, so the check below shows that the failing call wrote
    // nothing into buf.
    const auto before = buf;
    const Status st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind, c.kind) << c.name;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    // A failed call leaves its in-place argument as it was.
    expect_same_bits(buf, before, c.name);
  }
}

}  // namespace
}  // namespace vemo::ops
