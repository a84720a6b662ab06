/*
 * Expands LSB-first bit-packed indices to one byte each. unpack_indices validates the width and
 * the packed length, allocates the output, then dispatches to a plain copy, the aligned unpacker
 * for widths that divide 8, or the 3-bit unpacker. The helpers read only the bytes that the length
 * check has already proven present.
 */
#include "pack/pack.h"

#include <algorithm>
#include <new>

#include "ops/huge_pages.h"

namespace vemo::pack {
namespace {

// Widths that divide 8: whole bytes hold 8 / bits indices each.
template <unsigned Bits>
void unpack_aligned(const std::uint8_t* in, std::uint8_t* out, std::uint64_t count) {
  // For Bits = 2, per_byte is 4 and mask is 3, so byte 0b11100100 yields 0, 1, 2, 3.
  constexpr unsigned per_byte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  const std::uint64_t full = count / per_byte;
  for (std::uint64_t b = 0; b < full; ++b) {
    const unsigned v = in[b];
    for (unsigned k = 0; k < per_byte; ++k)
      out[b * per_byte + k] = static_cast<std::uint8_t>((v >> (k * Bits)) & mask);
  }
  // The tail, e.g. count 6 at 2 bits, takes indices 4 and 5 from bits 0-1 and 2-3 of in[1].
  for (std::uint64_t i = full * per_byte; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>((in[i / per_byte] >> ((i % per_byte) * Bits)) & mask);
  }
}

// 3-bit indices: eight of them fill three bytes exactly.
void unpack3(const std::uint8_t* in, std::uint8_t* out, std::uint64_t count) {
  const std::uint64_t full = count / 8;
  for (std::uint64_t g = 0; g < full; ++g) {
    // Three bytes form one 24-bit word, and index k sits at bits 3k to 3k+2.
    const std::uint32_t w = static_cast<std::uint32_t>(in[3 * g]) |
                            (static_cast<std::uint32_t>(in[3 * g + 1]) << 8) |
                            (static_cast<std::uint32_t>(in[3 * g + 2]) << 16);
    for (unsigned k = 0; k < 8; ++k)
      out[8 * g + k] = static_cast<std::uint8_t>((w >> (3 * k)) & 7u);
  }
  for (std::uint64_t i = full * 8; i < count; ++i) {
    const std::uint64_t bit = 3 * i;
    unsigned v = in[bit / 8] >> (bit % 8);
    // Only an index starting at bit 6 or 7 of a byte crosses into the next one. For i = 2 (bit 6),
    // two bits come from in[0] and one from in[1], shifted left by 2. That next byte is within the
    // required length because the index ends in it.
    if (bit % 8 > 5) v |= static_cast<unsigned>(in[bit / 8 + 1]) << (8 - bit % 8);
    out[i] = static_cast<std::uint8_t>(v & 7u);
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> unpack_indices(std::span<const std::uint8_t> packed,
                                                 std::uint64_t count, std::uint8_t bits) {
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8) {
    return fail(ErrorKind::Quant, cat("bits must be 1-4 or 8, got ", static_cast<unsigned>(bits)));
  }
  std::uint64_t total_bits = 0;
  if (!mul_ok(count, bits, total_bits)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("index count ", count, " of ", static_cast<unsigned>(bits), " bits overflows"));
  }
  // Rounds up to whole bytes: 5 indices of 3 bits need 15 bits, so 2 bytes.
  const std::uint64_t required = total_bits / 8 + (total_bits % 8 != 0 ? 1 : 0);
  if (packed.size() < required) {
    return fail(ErrorKind::ShapeMismatch,
                cat("packed data length ", packed.size(), " < required ", required));
  }
  // count <= 8 * packed.size() now, so the size is backed by bytes we hold.
  std::vector<std::uint8_t> out;
  try {
    out.reserve(static_cast<std::size_t>(count));
    // Unpacked indices of a large tensor fill many pages: huge pages save
    // most of their first-touch faults.
    ops::detail::advise_huge_pages(out.data(), static_cast<std::size_t>(count));
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    // An allocation failure is reported as ShapeMismatch.
    return fail(ErrorKind::ShapeMismatch,
                cat("unpacked indices of ", count, " values cannot be allocated"));
  }
  const std::uint8_t* in = packed.data();
  switch (bits) {
    case 8: std::copy_n(in, count, out.data()); break;
    case 4: unpack_aligned<4>(in, out.data(), count); break;
    case 2: unpack_aligned<2>(in, out.data(), count); break;
    case 1: unpack_aligned<1>(in, out.data(), count); break;
    case 3: unpack3(in, out.data(), count); break;
    // Unreachable, since the width was validated above.
    default: break;
  }
  return out;
}

}  // namespace vemo::pack
