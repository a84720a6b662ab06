// Allocation of arrays whose size comes from a bundle: a size the machine
// cannot provide becomes an error value instead of ending the host process.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace vemo::bundle::detail {

// `n` value-initialised elements, or ShapeMismatch "{what} of {n} values cannot
// be allocated".
template <class T>
Result<std::vector<T>> alloc_vector(std::uint64_t n, std::string_view what) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    return fail(ErrorKind::ShapeMismatch, cat(what, " of ", n, " values cannot be allocated"));
  }
  try {
    return std::vector<T>(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::ShapeMismatch, cat(what, " of ", n, " values cannot be allocated"));
  } catch (const std::length_error&) {
    return fail(ErrorKind::ShapeMismatch, cat(what, " of ", n, " values cannot be allocated"));
  }
}

}  // namespace vemo::bundle::detail
