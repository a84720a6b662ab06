/*
 * Rounds [p, p + bytes) inward to whole 2 MiB pages and asks madvise to back them with transparent
 * huge pages, ignoring its result.
 */
#include "ops/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace vemo::ops::detail {

void advise_huge_pages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // A span of 4 MiB or more always holds at least one whole aligned 2 MiB page.
  if (p == nullptr || bytes < 2 * kHuge) return;
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (first + bytes) & ~(kHuge - 1);
  if (end > begin) {
    static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
  }
}

}  // namespace vemo::ops::detail
