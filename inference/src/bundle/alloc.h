// Allocation of arrays whose size comes from a bundle: a size the machine
// cannot provide becomes an error value instead of ending the host process.
// Large arrays are backed by huge pages where the system offers them, since
// first-touch page faults dominate the cost of widening a model's tensors.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "error/error.h"
#include "ops/huge_pages.h"

namespace vemo::bundle::detail {

template <class T>
std::unexpected<EngineError> alloc_failure(std::uint64_t n, std::string_view what) {
  return fail(ErrorKind::ShapeMismatch, cat(what, " of ", n, " values cannot be allocated"));
}

// `n` value-initialised elements, or ShapeMismatch "{what} of {n} values cannot
// be allocated".
template <class T>
Result<std::vector<T>> alloc_vector(std::uint64_t n, std::string_view what) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return alloc_failure<T>(n, what);
  try {
    std::vector<T> v;
    v.reserve(static_cast<std::size_t>(n));
    ops::detail::advise_huge_pages(v.data(), static_cast<std::size_t>(n) * sizeof(T));
    v.resize(static_cast<std::size_t>(n));
    return v;
  } catch (const std::bad_alloc&) {
    return alloc_failure<T>(n, what);
  } catch (const std::length_error&) {
    return alloc_failure<T>(n, what);
  }
}

// A copy of `src`, with the same failure as alloc_vector.
template <class T>
Result<std::vector<T>> copy_vector(std::span<const T> src, std::string_view what) {
  try {
    std::vector<T> v;
    v.reserve(src.size());
    ops::detail::advise_huge_pages(v.data(), src.size() * sizeof(T));
    v.assign(src.begin(), src.end());
    return v;
  } catch (const std::bad_alloc&) {
    return alloc_failure<T>(src.size(), what);
  } catch (const std::length_error&) {
    return alloc_failure<T>(src.size(), what);
  }
}

// `values` moved into a new shared array (only its holder is allocated).
inline Result<SharedArray> share(std::vector<float>&& values, std::string_view what) {
  const std::uint64_t n = values.size();
  try {
    return std::make_shared<const std::vector<float>>(std::move(values));
  } catch (const std::bad_alloc&) {
    return alloc_failure<float>(n, what);
  }
}

}  // namespace vemo::bundle::detail
