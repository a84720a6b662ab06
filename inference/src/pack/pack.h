// Bit-packed codebook indices: `bits` bits per index in one stream read least
// significant bit first, so indices may straddle byte boundaries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::pack {

// One byte per index, each in [0, 2^bits). Bytes beyond the ones needed are
// ignored. Errors: Quant for a width other than 1, 2, 3, 4 or 8 (tested first);
// ShapeMismatch when `packed` is too short or count * bits overflows.
Result<std::vector<std::uint8_t>> unpack_indices(std::span<const std::uint8_t> packed,
                                                 std::uint64_t count, std::uint8_t bits);

}  // namespace vemo::pack
