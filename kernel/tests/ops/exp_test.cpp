#include "ops/exp.h"

#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/cpu.h"
#include "support/paths.h"

namespace vemo::ops {
namespace {

using testing::Path;
using testing::path_name;

std::string hex(float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (0x%08x)", static_cast<double>(f),
                std::bit_cast<std::uint32_t>(f));
  return buf;
}

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Runs every test on each path of exp_into the processor can take; each must
// give expf's bits for every input.
class ExpPaths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!testing::take_path(GetParam()))
      GTEST_SKIP() << "processor lacks the " << path_name(GetParam()) << " path";
  }
  void TearDown() override { testing::release_paths(); }

  // exp_into over `in` equals expf element by element, bit for bit (NaNs too).
  static void expect_expf_bits(const std::vector<float>& in, const std::string& where) {
    std::vector<float> out(in.size());
    exp_into(in, out);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float want = expf(in[i]);
      if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(want)) {
        ADD_FAILURE() << where << ": element " << i << " x " << hex(in[i]) << " got "
                      << hex(out[i]) << " want " << hex(want);
        return;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Path, ExpPaths, ::testing::Values(Path::Scalar, Path::Avx2, Path::Avx512),
                         [](const auto& info) { return path_name(info.param); });

// The inputs where a path is most likely to part from expf: signed zeros,
// subnormals, the bounds of expf's plain path and of its overflow and
// underflow handling with their neighbours, infinities, NaNs with payloads
// (quiet and signalling), and the two inputs whose results change when the
// remainder is rounded before the subtraction instead of fused with it.
std::vector<float> edge_inputs() {
  std::vector<float> v;
  for (std::uint32_t b : {
           0x00000000u, 0x80000000u,              // +-0
           0x00000001u, 0x80000001u,              // smallest subnormals
           0x007fffffu, 0x807fffffu, 0x00800000u, // largest subnormal, FLT_MIN
           0x33000000u, 0xb3000000u, 0x33800000u, // +-2^-25, 2^-24: expf rounds to 1
           0x3f800000u, 0xbf800000u,              // +-1
           0x42afffffu, 0x42b00000u, 0xc2afffffu, 0xc2b00000u,  // +-88, where the checks begin
           0x42b17216u, 0x42b17217u, 0x42b17218u,  // the last finite results, then overflow
           0xc2aeac4fu, 0xc2aeac50u, 0xc2aeac51u,  // results around FLT_MIN
           0xc2ce8eceu, 0xc2ce8ecfu, 0xc2ce8ed0u,  // last plain input, then underflow
           0xc2cff1b3u, 0xc2cff1b4u, 0xc2cff1b5u,  // results around 2^-150, then zero
           0x7f7fffffu, 0xff7fffffu,              // +-FLT_MAX
           0x7f800000u, 0xff800000u,              // +-inf
           0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd54321u,  // quiet NaNs
           0x7f812345u, 0xff800001u, 0x7fbfffffu,               // signalling NaNs
           0x4202422fu, 0xc27c65d9u,                            // the remainder's fusion shows
       }) {
    v.push_back(from_bits(b));
  }
  // x * 32/ln2 near an integer k (the table index changes there) and near k +
  // 1/2 (k itself is a tie to round), with the float neighbours on both sides.
  for (int k : {-4790, -4700, -1000, -33, -32, -31, -1, 0, 1, 15, 16, 17, 31, 32, 33, 1000, 4095}) {
    for (double half : {0.0, 0.5}) {
      const auto c = static_cast<float>((k + half) * 0.693147180559945309 / 32.0);
      v.push_back(std::nextafter(c, -INFINITY));
      v.push_back(c);
      v.push_back(std::nextafter(c, INFINITY));
    }
  }
  return v;
}

// Each edge input in every lane position of the widest vector, next to the
// others (so that lanes of the plain path and lanes handed to expf mix).
TEST_P(ExpPaths, EdgeInputsInEveryLane) {
  const std::vector<float> edges = edge_inputs();
  for (std::size_t shift = 0; shift < 16; ++shift) {
    std::vector<float> in(shift, 0.25f);
    in.insert(in.end(), edges.begin(), edges.end());
    expect_expf_bits(in, "shift " + std::to_string(shift));
  }
}

// Seeded sweeps: every bit pattern equally likely (mostly huge magnitudes,
// infinities and NaNs), and values spread over the plain path's range and a
// little beyond it.
TEST_P(ExpPaths, SeededRandomSweeps) {
  constexpr std::size_t kCount = std::size_t{1} << 20;
  std::mt19937 rng(20240601);
  std::vector<float> patterns(kCount), ranged(kCount);
  for (float& f : patterns) f = from_bits(static_cast<std::uint32_t>(rng()));
  std::uniform_real_distribution<float> d(-106.0f, 90.0f);
  for (float& f : ranged) f = d(rng);
  expect_expf_bits(patterns, "bit patterns");
  expect_expf_bits(ranged, "[-106, 90)");
}

// Lengths around the vector widths, with inputs on both sides of the plain
// path's range: no element past the end is read into the result or written,
// and the output may be the input itself.
TEST_P(ExpPaths, LengthsAndInPlace) {
  const float sentinel = from_bits(0x7fc0beefu);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-110.0f, 95.0f);
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string where = "length " + std::to_string(n);
    std::vector<float> in(n + 3);
    for (float& f : in) f = d(rng);
    if (n > 0) in[n - 1] = INFINITY;
    std::vector<float> out(n + 3, sentinel);
    exp_into(std::span<const float>(in).first(n), std::span<float>(out).first(n));
    std::vector<float> in_place = in;
    exp_into(std::span<const float>(in_place).first(n), std::span<float>(in_place).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto want = std::bit_cast<std::uint32_t>(expf(in[i]));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), want) << where << " element " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(in_place[i]), want) << where << " element " << i;
    }
    for (std::size_t i = n; i < n + 3; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(sentinel))
          << where << " wrote element " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(in_place[i]), std::bit_cast<std::uint32_t>(in[i]))
          << where << " wrote element " << i << " in place";
    }
  }
}

}  // namespace
}  // namespace vemo::ops
