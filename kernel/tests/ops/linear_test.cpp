#include "ops/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/cpu.h"
#include "support/float_checks.h"
#include "support/paths.h"

namespace vemo::ops {
namespace {

using testing::bits;
using testing::expect_same_bits;
using testing::run_on;
using testing::Path;
using testing::path_name;
using testing::release_paths;
using testing::take_path;

// Values spread over many binades so that different summation orders almost
// always round differently.
std::vector<float> spread_floats(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-6, 6);
  std::vector<float> v(n);
  for (float& f : v) f = std::ldexp(mant(rng), exp(rng));
  return v;
}

// One running sum from +0.0, product rounded, then the sum rounded.
float ref_dot_scalar(const float* a, const float* b, std::uint64_t n) {
  float s = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

// Eight lanes, each block of eight fused into them in order; lanes summed left
// to right; the tail products rounded before they are added.
float ref_dot_avx2(const float* a, const float* b, std::uint64_t n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint64_t blocks = n / 8;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    for (int j = 0; j < 8; ++j) lane[j] = std::fma(a[8 * k + j], b[8 * k + j], lane[j]);
  }
  float s = lane[0];
  for (int j = 1; j < 8; ++j) s = s + lane[j];
  for (std::uint64_t i = blocks * 8; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

using DotFn = float (*)(const float*, const float*, std::uint64_t);

// Element r*out_f + o = dot(weight row o, activation row r).
std::vector<float> ref_linear(const std::vector<float>& x, const std::vector<float>& w,
                              std::uint64_t out_f, std::uint64_t in_f, DotFn dot) {
  const std::uint64_t rows = x.size() / in_f;
  std::vector<float> out(rows * out_f);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t o = 0; o < out_f; ++o) {
      out[r * out_f + o] = dot(w.data() + o * in_f, x.data() + r * in_f, in_f);
    }
  }
  return out;
}

struct Shape {
  std::uint64_t rows, out_f, in_f;
};

std::string describe(const Shape& s) {
  return "rows " + std::to_string(s.rows) + " out_f " + std::to_string(s.out_f) + " in_f " +
         std::to_string(s.in_f);
}

// Lengths that straddle the eight-lane blocks, plus a few hundred with a remainder.
constexpr std::uint64_t kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 33, 64, 389};

// Shapes that cut through every edge of the blocked kernels: partial register
// tiles of rows and outputs on the few-row, unpacked and packed-panel kernels
// (each from its fewest rows on), every short row length, rows that take
// several weight panels (over 512 values, the last panel partial, with and
// without a tail) and calls split into several row tiles.
std::vector<Shape> path_shapes() {
  constexpr std::uint64_t kOuts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                     11, 12, 13, 14, 16, 17, 23, 24, 25};
  std::vector<std::uint64_t> row_counts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::uint64_t i = 0; i < detail::kTileRowsAvx512; ++i) {
    row_counts.push_back(detail::kPanelMinRowsAvx512 + i);
  }
  for (std::uint64_t i = 0; i < detail::kTileRowsAvx2; ++i) {
    row_counts.push_back(detail::kPanelMinRowsAvx2 + i);
  }
  std::vector<Shape> shapes;
  for (std::uint64_t rows : row_counts) {
    for (std::uint64_t out_f : kOuts) {
      for (std::uint64_t in_f : {1, 7, 8, 9, 16, 17, 33}) shapes.push_back({rows, out_f, in_f});
    }
  }
  for (std::uint64_t rows : {std::uint64_t{1}, std::uint64_t{4}, detail::kPanelMinRowsAvx512 + 1,
                             detail::kPanelMinRowsAvx2 + 2}) {
    for (std::uint64_t out_f : {5, 13}) {
      for (std::uint64_t in_f = 1; in_f <= 33; ++in_f) shapes.push_back({rows, out_f, in_f});
    }
  }
  for (std::uint64_t rows : {63, 64, 65}) {
    for (std::uint64_t out_f : {1, 6, 13, 31}) {
      for (std::uint64_t in_f : {8, 33}) shapes.push_back({rows, out_f, in_f});
    }
  }
  for (Shape s : {Shape{64, 13, 520}, Shape{65, 31, 1100}, Shape{63, 6, 1100}, Shape{130, 13, 1100},
                  Shape{1, 1030, 389}, Shape{300, 9, 1100}, Shape{530, 11, 9}}) {
    shapes.push_back(s);
  }
  for (std::uint64_t out_f : {31, 32, 33, 63, 64, 65, 127, 129, 257}) {
    shapes.push_back({3, out_f, 24});
    shapes.push_back({40, out_f, 24});
  }
  return shapes;
}

class LinearTest : public ::testing::Test {
 protected:
  void SetUp() override { release_paths(); }
  void TearDown() override { release_paths(); }
};

class LinearAvx2Test : public LinearTest {
 protected:
  void SetUp() override {
    LinearTest::SetUp();
    if (!cpu::has_avx2_fma()) GTEST_SKIP() << "processor lacks AVX2+FMA";
  }
};

// Runs every test body on each path of linear_cpu the processor can take.
class LinearPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!take_path(GetParam()))
      GTEST_SKIP() << "processor lacks the " << path_name(GetParam()) << " path";
  }
  void TearDown() override { release_paths(); }

  // The order this path must reproduce bit for bit.
  DotFn reference() const { return GetParam() == Path::Scalar ? ref_dot_scalar : ref_dot_avx2; }
};

INSTANTIATE_TEST_SUITE_P(Path, LinearPaths,
                         ::testing::Values(Path::Scalar, Path::Avx2, Path::Avx512),
                         [](const auto& info) { return path_name(info.param); });

// The detection agrees with the compiler runtime's own (which also asks the
// operating system), and the test switches turn off exactly what they name.
TEST_F(LinearTest, FeatureDetectionAndSwitches) {
  const bool avx2 = cpu::has_avx2_fma();
  const bool avx512 = cpu::has_avx512f();
  EXPECT_EQ(avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  EXPECT_EQ(avx512, avx2 && __builtin_cpu_supports("avx512f"));
  cpu::force_avx2(true);
  EXPECT_EQ(cpu::has_avx2_fma(), avx2);
  EXPECT_FALSE(cpu::has_avx512f());
  cpu::force_avx2(false);
  cpu::force_scalar(true);
  EXPECT_FALSE(cpu::has_avx2_fma());
  EXPECT_FALSE(cpu::has_avx512f());
  cpu::force_scalar(false);
  EXPECT_EQ(cpu::has_avx2_fma(), avx2);
  EXPECT_EQ(cpu::has_avx512f(), avx512);
}

TEST_F(LinearTest, DotScalarMatchesReference) {
  for (std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8}, std::uint64_t{9},
        std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{33}, std::uint64_t{389}}) {
    const auto a = spread_floats(n, 11);
    const auto b = spread_floats(n, 12);
    EXPECT_EQ(bits(dot_scalar(a, b)), bits(ref_dot_scalar(a.data(), b.data(), n))) << "n " << n;
  }
}

TEST_F(LinearAvx2Test, DotAvx2MatchesEmulatedOrder) {
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8},
                          std::uint64_t{9}, std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{33},
                          std::uint64_t{64}, std::uint64_t{389}, std::uint64_t{1029}}) {
    const auto a = spread_floats(n, 21);
    const auto b = spread_floats(n, 22);
    EXPECT_EQ(bits(dot_avx2(a, b)), bits(ref_dot_avx2(a.data(), b.data(), n))) << "n " << n;
    if (n < 8) {
      EXPECT_EQ(bits(dot_avx2(a, b)), bits(ref_dot_scalar(a.data(), b.data(), n))) << "n " << n;
    }
  }
  // Unaligned starts: the blocks are read with unaligned loads.
  const auto a = spread_floats(300, 23);
  const auto b = spread_floats(300, 24);
  for (std::size_t off = 1; off < 8; ++off) {
    const std::span<const float> sa(a.data() + off, 291);
    const std::span<const float> sb(b.data() + 8 - off, 291);
    EXPECT_EQ(bits(dot_avx2(sa, sb)), bits(ref_dot_avx2(sa.data(), sb.data(), 291)))
        << "offset " << off;
  }
}

// The test data must tell the two orders apart, or the path tests prove nothing.
TEST_F(LinearTest, ReferenceOrdersDifferOnTestData) {
  const auto w = spread_floats(1030 * 389, 31);
  const auto x = spread_floats(389, 32);
  const auto scalar = ref_linear(x, w, 1030, 389, ref_dot_scalar);
  const auto fused = ref_linear(x, w, 1030, 389, ref_dot_avx2);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < scalar.size(); ++i) differ += bits(scalar[i]) != bits(fused[i]);
  EXPECT_GT(differ, scalar.size() / 4);
}

TEST_F(LinearTest, SequentialMatchesScalarReference) {
  std::vector<Shape> shapes;
  for (std::uint64_t in_f : kLengths) {
    for (Shape s : {Shape{1, 1, in_f}, Shape{1, 5, in_f}, Shape{3, 1, in_f}, Shape{4, 6, in_f}}) {
      shapes.push_back(s);
    }
  }
  shapes.push_back({2, 300, 389});
  for (const Shape& s : shapes) {
    const auto x = spread_floats(s.rows * s.in_f, 41);
    const auto w = spread_floats(s.out_f * s.in_f, 42);
    const auto got = linear(x, w, s.out_f, s.in_f);
    ASSERT_TRUE(got.has_value()) << describe(s) << ": " << got.error().fmt();
    expect_same_bits(*got, ref_linear(x, w, s.out_f, s.in_f, ref_dot_scalar), describe(s));
  }
}

// Also on one thread, where the work items run in order: a write past the end
// of an item's outputs then always lands on finished results. The last shapes
// split into many work items on the pool.
TEST_P(LinearPaths, MatchesReferenceOrderOverTileEdges) {
  auto shapes = path_shapes();
  for (std::uint64_t in_f : kLengths) shapes.push_back({2, 3, in_f});
  for (Shape s :
       {Shape{1, 4099, 260}, Shape{70, 300, 261}, Shape{128, 96, 64}, Shape{300, 40, 1029}}) {
    shapes.push_back(s);
  }
  for (const Shape& s : shapes) {
    const auto x = spread_floats(s.rows * s.in_f, 61);
    const auto w = spread_floats(s.out_f * s.in_f, 62);
    const auto want = ref_linear(x, w, s.out_f, s.in_f, reference());
    const auto pooled = linear_cpu(x, w, s.out_f, s.in_f);
    ASSERT_TRUE(pooled.has_value()) << describe(s) << ": " << pooled.error().fmt();
    expect_same_bits(*pooled, want, describe(s));
    const auto single = run_on(1, [&] { return linear_cpu(x, w, s.out_f, s.in_f); });
    ASSERT_TRUE(single.has_value()) << describe(s);
    expect_same_bits(*single, want, describe(s) + " on one thread");
    if (HasFailure()) return;
  }
}

// A reused buffer full of NaN: every element is overwritten with the bits of
// the reference. A buffer of the wrong length is refused and left as it was.
TEST_P(LinearPaths, IntoAReusedBufferOverwritesEveryElement) {
  for (const Shape& s : path_shapes()) {
    const auto x = spread_floats(s.rows * s.in_f, 65);
    const auto w = spread_floats(s.out_f * s.in_f, 66);
    std::vector<float> out(s.rows * s.out_f, std::nanf(""));
    ASSERT_TRUE(linear_cpu_into(x, w, s.out_f, s.in_f, out).has_value()) << describe(s);
    expect_same_bits(out, ref_linear(x, w, s.out_f, s.in_f, reference()), describe(s));
    if (HasFailure()) return;
  }
  const auto x = spread_floats(6, 67);
  const auto w = spread_floats(6, 68);
  std::vector<float> wrong(5, 7.0f);
  const auto refused = linear_cpu_into(x, w, 2, 3, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "linear output buffer len 5 != rows*out_f 4");
  EXPECT_EQ(wrong, std::vector<float>(5, 7.0f));
  const auto shape = linear_cpu_into(x, w, 4, 3, wrong);  // the shape tests come first
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().message.rfind("linear weight length mismatch", 0), 0u);
}

// Several products of one input in one pass of the pool: each output holds the
// bits of its own product, across the few-row, tiled and panel kernels, with
// work items that straddle two products (and products without outputs).
TEST_P(LinearPaths, ManyProductsEqualEachProductAlone) {
  struct Case {
    std::uint64_t rows;
    std::vector<std::uint64_t> outs;
    std::uint64_t in_f;
  };
  std::vector<Case> cases;
  for (std::uint64_t rows : {1, 2, 3, 4, 5, 17, 33}) {
    for (std::uint64_t in_f : {9, 389}) {
      cases.push_back({rows, {7, 3, 3}, in_f});
      cases.push_back({rows, {13, 0, 25, 1}, in_f});
      cases.push_back({rows, {1}, in_f});
    }
  }
  // Many work items of the pool, and rows that take several weight panels.
  cases.push_back({1, {600, 300, 300}, 389});
  cases.push_back({3, {600, 300, 300}, 389});
  cases.push_back({65, {30, 13, 13}, 1100});
  for (const Case& c : cases) {
    const std::uint64_t rows = c.rows, in_f = c.in_f;
    const auto& outs = c.outs;
    const auto x = spread_floats(rows * in_f, 81);
    std::vector<std::vector<float>> ws, got;
    std::vector<LinearProduct> products;
    for (std::size_t p = 0; p < outs.size(); ++p) {
      ws.push_back(spread_floats(outs[p] * in_f, 82 + static_cast<std::uint32_t>(p)));
      got.emplace_back(rows * outs[p], std::nanf(""));
    }
    for (std::size_t p = 0; p < outs.size(); ++p) products.push_back({ws[p], outs[p], got[p]});
    const std::string where = "rows " + std::to_string(rows) + " in_f " + std::to_string(in_f) +
                              " products " + std::to_string(outs.size()) + " first " +
                              std::to_string(outs[0]);
    for (int threads : {0, 1}) {
      for (auto& g : got) std::fill(g.begin(), g.end(), std::nanf(""));
      ASSERT_TRUE(
          run_on(threads, [&] { return linear_cpu_many_into(x, in_f, products); }).has_value())
          << where;
      for (std::size_t p = 0; p < outs.size(); ++p) {
        expect_same_bits(got[p], ref_linear(x, ws[p], outs[p], in_f, reference()),
                         where + " product " + std::to_string(p) + " threads " +
                             std::to_string(threads));
      }
      if (HasFailure()) return;
    }
  }
}

// Any refused product refuses the call before a value is written.
TEST_F(LinearTest, ManyProductsCheckEveryShapeFirst) {
  const auto x = spread_floats(2 * 4, 91);
  const auto w1 = spread_floats(3 * 4, 92);
  const auto w2 = spread_floats(5 * 4, 93);
  std::vector<float> out1(2 * 3, 7.0f), out2(2 * 2, 7.0f);
  const LinearProduct bad_weights[2] = {{w1, 3, out1}, {w2, 2, out2}};
  const auto refused = linear_cpu_many_into(x, 4, bad_weights);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "linear weight length mismatch: got 20 want out_f*in_f=2*4=8");
  EXPECT_EQ(out1, std::vector<float>(6, 7.0f));
  std::vector<float> short_out(2 * 5 - 1, 7.0f);
  const LinearProduct bad_buffer[2] = {{w1, 3, out1}, {w2, 5, short_out}};
  const auto too_short = linear_cpu_many_into(x, 4, bad_buffer);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message, "linear output buffer len 9 != rows*out_f 10");
  EXPECT_EQ(out1, std::vector<float>(6, 7.0f));
  std::vector<float> long_out(2 * 5 + 1, 7.0f);
  const LinearProduct bad_long[2] = {{w1, 3, out1}, {w2, 5, long_out}};
  const auto too_long = linear_cpu_many_into(x, 4, bad_long);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "linear output buffer len 11 != rows*out_f 10");
  EXPECT_EQ(out1, std::vector<float>(6, 7.0f));
  EXPECT_EQ(long_out, std::vector<float>(11, 7.0f));
}

// The gated activations written out as the kernels define them: each
// operation rounded by itself, the division a division.
float ref_swiglu(float g, float u) {
  const float e = expf(-g);
  const float sig = 1.0f / (e + 1.0f);
  return (sig * g) * u;
}

float ref_geglu(float g, float u) {
  const float t = ((0.044715f * g) * g) * g;
  const float inner = (t + g) * 0.7978846f;
  const float half = g * 0.5f;
  return ((tanhf(inner) + 1.0f) * half) * u;
}

// Both products and the activation in one pass: the bits of the products
// followed by the activation, whichever kernel the rows take.
TEST_P(LinearPaths, GatedEqualsProductsThenActivation) {
  for (std::uint64_t rows : {1, 2, 3, 4, 17, 33}) {
    for (std::uint64_t out_f : {1, 5, 13, 300}) {
      for (std::uint64_t in_f : {9, 389}) {
        const auto x = spread_floats(rows * in_f, 101);
        const auto gw = spread_floats(out_f * in_f, 102);
        const auto uw = spread_floats(out_f * in_f, 103);
        const auto g = ref_linear(x, gw, out_f, in_f, reference());
        const auto u = ref_linear(x, uw, out_f, in_f, reference());
        for (GateKind kind : {GateKind::Swiglu, GateKind::Geglu}) {
          std::vector<float> want(g.size());
          for (std::size_t i = 0; i < g.size(); ++i) {
            want[i] = kind == GateKind::Swiglu ? ref_swiglu(g[i], u[i]) : ref_geglu(g[i], u[i]);
          }
          std::vector<float> out(g.size(), std::nanf("")), up(g.size(), std::nanf(""));
          ASSERT_TRUE(linear_gated_into(x, gw, uw, out_f, in_f, kind, up, out).has_value());
          const std::string where = "rows " + std::to_string(rows) + " out_f " +
                                    std::to_string(out_f) + " in_f " + std::to_string(in_f) +
                                    (kind == GateKind::Swiglu ? " swiglu" : " geglu");
          expect_same_bits(out, want, where);
          expect_same_bits(up, u, where + " up values");
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST_F(LinearTest, GatedRefusesBeforeWriting) {
  const auto x = spread_floats(2 * 4, 111);
  const auto w = spread_floats(3 * 4, 112);
  const auto short_w = spread_floats(3 * 4 - 1, 113);
  std::vector<float> out(6, 7.0f), up(6, 7.0f), short_up(5, 7.0f);
  struct Case {
    std::span<const float> up_w;
    std::span<float> up_buf;
    const char* message;
  };
  const Case cases[] = {
      {short_w, up, "linear weight length mismatch: got 11 want out_f*in_f=3*4=12"},
      {w, short_up, "linear gated buffer lens 6/5 != rows*out_f 6"},
  };
  for (const Case& c : cases) {
    const auto got = linear_gated_into(x, w, c.up_w, 3, 4, GateKind::Swiglu, c.up_buf, out);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(out, std::vector<float>(6, 7.0f));
  }
}

// Rows and weights that start anywhere within a block of eight floats.
TEST_P(LinearPaths, UnalignedStarts) {
  const Shape shapes[] = {{2, 5, 389}, {5, 9, 17}, {21, 13, 389}, {65, 9, 1029}};
  for (const Shape& s : shapes) {
    const auto xs = spread_floats(s.rows * s.in_f + 8, 63);
    const auto ws = spread_floats(s.out_f * s.in_f + 8, 64);
    for (std::size_t off : {1, 3, 7}) {
      const std::span<const float> x(xs.data() + off, s.rows * s.in_f);
      const std::span<const float> w(ws.data() + 8 - off, s.out_f * s.in_f);
      const auto got = linear_cpu(x, w, s.out_f, s.in_f);
      ASSERT_TRUE(got.has_value()) << describe(s);
      const std::vector<float> xv(x.begin(), x.end()), wv(w.begin(), w.end());
      expect_same_bits(*got, ref_linear(xv, wv, s.out_f, s.in_f, reference()),
                       describe(s) + " offset " + std::to_string(off));
    }
  }
}

// Below one block of eight both dot products are the same running sum.
TEST_F(LinearTest, ShortRowsGiveSameBitsOnBothPaths) {
  for (std::uint64_t in_f : {1, 3, 7}) {
    const auto x = spread_floats(5 * in_f, 71);
    const auto w = spread_floats(9 * in_f, 72);
    const auto fast = linear_cpu(x, w, 9, in_f);
    cpu::force_scalar(true);
    const auto slow = linear_cpu(x, w, 9, in_f);
    cpu::force_scalar(false);
    ASSERT_TRUE(fast.has_value() && slow.has_value());
    expect_same_bits(*fast, *slow, "in_f " + std::to_string(in_f));
  }
}

TEST_F(LinearTest, SingleRowSingleOutputIsTheDotProduct) {
  const std::vector<float> x = {1.5f, -2.0f, 0.25f};
  const std::vector<float> w = {2.0f, 0.5f, 4.0f};
  for (bool scalar : {false, true}) {
    cpu::force_scalar(scalar);
    const auto got = linear_cpu(x, w, 1, 3);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<float>{3.0f});
  }
  const auto seq = linear(x, w, 1, 3);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, std::vector<float>{3.0f});
}

TEST_F(LinearTest, EmptyResults) {
  struct Case {
    std::uint64_t x_len, w_len, out_f, in_f;
  };
  const Case cases[] = {
      {0, 12, 3, 4},  // no rows
      {8, 0, 0, 4},   // no outputs
      {0, 0, 0, 4},   // neither
  };
  for (bool scalar : {false, true}) {
    cpu::force_scalar(scalar);
    for (const Case& c : cases) {
      const std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
      const auto a = linear_cpu(x, w, c.out_f, c.in_f);
      const auto b = linear(x, w, c.out_f, c.in_f);
      ASSERT_TRUE(a.has_value() && b.has_value()) << c.x_len << " " << c.w_len;
      EXPECT_TRUE(a->empty());
      EXPECT_TRUE(b->empty());
    }
  }
}

TEST_F(LinearTest, ShapeErrorsInTestOrder) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
  struct Case {
    std::uint64_t x_len, w_len, out_f, in_f;
    const char* message;
  };
  const Case cases[] = {
      // The x test comes first, also when w is wrong as well.
      {6, 12, 3, 4, "linear x len 6 not divisible by in_f 4"},
      {6, 5, 3, 4, "linear x len 6 not divisible by in_f 4"},
      {3, 0, 2, 0, "linear x len 3 not divisible by in_f 0"},
      {5, 2, kHuge, 4, "linear x len 5 not divisible by in_f 4"},
      {4, 5, 3, 2, "linear weight length mismatch: got 5 want out_f*in_f=3*2=6"},
      {0, 3, 5, 0, "linear weight length mismatch: got 3 want out_f*in_f=5*0=0"},
      // A product that wraps around 64 bits must not pass as a small length.
      {4, 0, kHuge, 4, "linear weight size overflows: out_f*in_f=9223372036854775808*4"},
      {4, 8, kHuge + 2, 4, "linear weight size overflows: out_f*in_f=9223372036854775810*4"},
      // No input features and no x: the row count is undefined.
      {0, 0, 0, 0, "linear in_f must be positive"},
      {0, 0, 7, 0, "linear in_f must be positive"},
  };
  for (bool scalar : {false, true}) {
    cpu::force_scalar(scalar);
    for (const Case& c : cases) {
      const std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
      for (const auto& got : {linear_cpu(x, w, c.out_f, c.in_f), linear(x, w, c.out_f, c.in_f)}) {
        ASSERT_FALSE(got.has_value()) << c.message;
        EXPECT_EQ(got.error().kind, ErrorKind::ShapeMismatch) << c.message;
        EXPECT_EQ(got.error().message, c.message);
      }
    }
  }
}

// rows * out_f can wrap even when both tests pass. The spans below claim lengths
// far beyond their storage; the shape test reads only their sizes.
TEST_F(LinearTest, OutputSizeOverflowIsRefused) {
  const float storage[1] = {0.0f};
  const std::span<const float> x(storage, std::uint64_t{1} << 33);
  const std::span<const float> w(storage, std::uint64_t{1} << 32);
  for (const auto& got :
       {linear_cpu(x, w, std::uint64_t{1} << 32, 1), linear(x, w, std::uint64_t{1} << 32, 1)}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(got.error().message,
              "linear output size overflows: rows*out_f=8589934592*4294967296");
  }
}

}  // namespace
}  // namespace vemo::ops
