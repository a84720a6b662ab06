/*
 * Checks the bundle code that widens bytes into floats. It compares every one of the 65536 half
 * patterns against testing::f16_to_f32_reference, and checks that the vector and scalar paths give
 * the same bits, including on short and misaligned spans. It also checks that single bytes are
 * taken unchanged, that bad lengths are rejected, and that the test writer rounds to nearest even.
 * ScalarOnly switches cpu::force_scalar on for one scope.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "bundle/bundle.h"
#include "ops/cpu.h"
#include "support/bundle_writer.h"

namespace vemo {
namespace {

// Results are compared by bit pattern because float equality treats NaN as unequal to itself and
// -0 as equal to +0.
std::uint32_t bits_of(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

// Holds 131072 bytes with pattern h stored low byte first at offset 2h, so element h of a widened
// result must come from half h.
std::vector<std::uint8_t> every_half() {
  std::vector<std::uint8_t> bytes(65536 * 2);
  for (std::uint32_t h = 0; h < 65536; ++h) {
    bytes[2 * h] = static_cast<std::uint8_t>(h & 0xFF);
    bytes[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return bytes;
}

// A guard object: the destructor also runs when an ASSERT leaves the test early, so later tests go
// back to the default path.
struct ScalarOnly {
  ScalarOnly() { cpu::force_scalar(true); }
  ~ScalarOnly() { cpu::force_scalar(false); }
};

TEST(HalfToSingle, EveryHalfIsExact) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    SCOPED_TRACE(h);
    const float got = bundle::detail::f16_to_f32(static_cast<std::uint16_t>(h));
    const float want = testing::f16_to_f32_reference(static_cast<std::uint16_t>(h));
    // A half's 10 mantissa bits belong at bits 13..22 of a single. Setting 0x200 there is the
    // quiet bit, so half 0x7C01 must give payload 0x201.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got));
      EXPECT_EQ(bits_of(got) >> 31, h >> 15);                        // sign kept
      EXPECT_EQ((bits_of(got) >> 13) & 0x3FF, (h & 0x3FF) | 0x200);  // payload kept, quiet
    } else {
      ASSERT_EQ(bits_of(got), bits_of(want));  // signed zeros and subnormals included
    }
  }
}

// The scalar helper is the reference, and the default path and the forced scalar path must both
// match it bit for bit.
TEST(HalfToSingle, BothPathsGiveTheSameBits) {
  const std::vector<std::uint8_t> bytes = every_half();
  auto fast = bundle::f16_bytes_to_f32(bytes);
  ASSERT_TRUE(fast.has_value());
  std::vector<float> scalar(65536);
  bundle::detail::widen_f16_scalar(bytes.data(), scalar.data(), scalar.size());
  {
    ScalarOnly guard;
    auto forced = bundle::f16_bytes_to_f32(bytes);
    ASSERT_TRUE(forced.has_value());
    for (std::size_t i = 0; i < scalar.size(); ++i)
      ASSERT_EQ(bits_of((*forced)[i]), bits_of(scalar[i])) << i;
  }
  for (std::size_t i = 0; i < scalar.size(); ++i)
    ASSERT_EQ(bits_of((*fast)[i]), bits_of(scalar[i])) << i;

  // Lengths around the vector widths, at an odd byte offset.
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    // Starting one byte late pairs the high byte of one pattern with the low byte of the next, so
    // the scalar widening of the same span is the only valid reference.
    std::span<const std::uint8_t> part(bytes.data() + 2 * 31744 + 1, 2 * n);  // straddles inf/NaN
    auto got = bundle::f16_bytes_to_f32(part);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), n);
    std::vector<float> want(n);
    bundle::detail::widen_f16_scalar(part.data(), want.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits_of((*got)[i]), bits_of(want[i]));
  }
}

// Words are written low byte first. Zeros, NaNs with payloads and a subnormal must come back with
// exactly the same 32 bits.
TEST(SingleBytes, TakenBitForBit) {
  const std::vector<std::uint32_t> words = {0x00000000u, 0x80000000u, 0x3F800000u, 0x7F800001u,
                                            0xFFC01234u, 0x00000001u, 0xC2F6E979u};
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  auto got = bundle::f32_bytes_to_f32(bytes);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(bits_of((*got)[i]), words[i]);
}

// Six bytes is an even length but not a multiple of four, so only the f32 path rejects it. Empty
// input is valid and gives an empty vector.
TEST(ByteConversions, LengthFailuresAndEmptyInput) {
  const std::vector<std::uint8_t> six(6), three(3), none;
  auto odd = bundle::f16_bytes_to_f32(three);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, ErrorKind::Format);
  EXPECT_EQ(odd.error().message, "f16 byte length odd");
  auto unaligned = bundle::f32_bytes_to_f32(six);
  ASSERT_FALSE(unaligned.has_value());
  EXPECT_EQ(unaligned.error().kind, ErrorKind::Format);
  EXPECT_EQ(unaligned.error().message, "f32 byte length not aligned");
  EXPECT_TRUE(bundle::f16_bytes_to_f32(none)->empty());
  EXPECT_TRUE(bundle::f32_bytes_to_f32(none)->empty());
}

// The test writer's rounding: every half reads back as itself, and halfway
// cases go to the even neighbour.
TEST(TestWriterHalves, RoundToNearestEven) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float v = testing::f16_to_f32_reference(static_cast<std::uint16_t>(h));
    if (std::isnan(v)) continue;
    ASSERT_EQ(testing::f32_to_f16(v), h) << h;
  }
  struct Case {
    float in;
    std::uint16_t want;
  };
  // 65519 rounds to the largest finite half, while 65520 lies halfway to 65536 and goes to
  // infinity. 2^-25 lies halfway between zero and the smallest subnormal 2^-24, and 3·2^-25 rounds
  // to two subnormal units.
  const std::vector<Case> cases = {
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie, down to even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie, up to even
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {std::ldexp(1.0f, -25), 0x0000},  // tie with zero
      {std::ldexp(3.0f, -25), 0x0002},
      {-std::ldexp(1.0f, -24), 0x8001},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::f32_to_f16(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vemo
