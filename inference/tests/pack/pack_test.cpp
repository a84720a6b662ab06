/*
 * Tests unpack_indices, which reads count indices of a given width from a bit stream packed least
 * significant bit first. Before unpacking it checks, in order, the width, the total bit count for
 * overflow, and the data length. It is compared against a bit-by-bit reference over random data,
 * against hand-worked patterns, and against exact error kinds and messages.
 */
#include "pack/pack.h"

#include <gtest/gtest.h>

#include <random>

namespace vemo {
namespace {

// Index k is stream bits k*bits .. k*bits + bits - 1, stream bit p being bit
// p % 8 of byte p / 8; the first bit is the least significant.
std::vector<std::uint8_t> reference_unpack(const std::vector<std::uint8_t>& packed,
                                           std::uint64_t count, unsigned bits) {
  // Reads one bit at a time with no shortcuts, so it serves as the definition the fast unpacker
  // must equal. It touches only the first ceil(count * bits / 8) bytes.
  std::vector<std::uint8_t> out(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    unsigned v = 0;
    for (unsigned b = 0; b < bits; ++b) {
      const std::uint64_t p = k * bits + b;
      v |= ((packed[p / 8] >> (p % 8)) & 1u) << b;
    }
    out[k] = static_cast<std::uint8_t>(v);
  }
  return out;
}

TEST(UnpackIndices, MatchesTheBitStreamDefinition) {
  std::mt19937 rng(7);
  // These are the only accepted widths. Counts 0 to 41 make the stream end at every offset within
  // a byte for each width.
  for (const unsigned bits : {1u, 2u, 3u, 4u, 8u}) {
    for (std::uint64_t count = 0; count <= 41; ++count) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " count " << count);
      // Two spare bytes: bytes beyond the required ones are ignored.
      std::vector<std::uint8_t> packed((count * bits + 7) / 8 + 2);
      for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
      auto got = pack::unpack_indices(packed, count, static_cast<std::uint8_t>(bits));
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      EXPECT_EQ(*got, reference_unpack(packed, count, bits));
    }
  }
}

TEST(UnpackIndices, KnownPatterns) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> packed;
    std::uint64_t count;
    std::uint8_t bits;
    std::vector<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"2 bits, 0xE4", {0xE4}, 4, 2, {0, 1, 2, 3}},
      // 5 = 101, 3 = 011, 6 = 110, least significant first: byte 0 holds
      // 1,0,1 | 1,1,0 | 0,1 and byte 1 the last bit of the third index.
      {"3 bits across a byte", {0x9D, 0x01}, 3, 3, {5, 3, 6}},
      {"3 bits, all ones across three bytes", {0xFF, 0xFF, 0xFF}, 8, 3, {7, 7, 7, 7, 7, 7, 7, 7}},
      {"1 bit", {0b10100101}, 8, 1, {1, 0, 1, 0, 0, 1, 0, 1}},
      {"4 bits, low nibble first", {0x21, 0x43}, 3, 4, {1, 2, 3}},
      {"8 bits copies", {9, 200, 255}, 2, 8, {9, 200}},
      {"count 0 with no data", {}, 0, 3, {}},
      {"count 0 with data", {1, 2}, 0, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = pack::unpack_indices(c.packed, c.count, c.bits);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UnpackIndices, Failures) {
  struct Case {
    std::vector<std::uint8_t> packed;
    std::uint64_t count;
    std::uint8_t bits;
    ErrorKind kind;
    std::string message;
  };
  // Required bytes are ceil(count * bits / 8), so 3 indices of 3 bits need 9 bits, which is 2
  // bytes. 2^62 indices of 8 bits need 2^65 bits and overflow 64 bits. Of 2 bits they need 2^63
  // bits, which is 2^60 bytes, so the refusal is a length mismatch.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, 1, 5, ErrorKind::Quant, "bits must be 1-4 or 8, got 5"},
      {{}, 100, 5, ErrorKind::Quant, "bits must be 1-4 or 8, got 5"},  // width tested first
      {{}, 0, 0, ErrorKind::Quant, "bits must be 1-4 or 8, got 0"},
      {{0}, 1, 16, ErrorKind::Quant, "bits must be 1-4 or 8, got 16"},
      {{0}, 3, 3, ErrorKind::ShapeMismatch, "packed data length 1 < required 2"},
      {{}, 1, 1, ErrorKind::ShapeMismatch, "packed data length 0 < required 1"},
      {{0, 0}, 3, 8, ErrorKind::ShapeMismatch, "packed data length 2 < required 3"},
      {{0},
       4611686018427387904ull,
       8,
       ErrorKind::ShapeMismatch,
       "index count 4611686018427387904 of 8 bits overflows"},
      // Huge but representable: refused by the length test before any allocation.
      {{0},
       4611686018427387904ull,
       2,
       ErrorKind::ShapeMismatch,
       "packed data length 1 < required 1152921504606846976"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = pack::unpack_indices(c.packed, c.count, c.bits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace vemo
