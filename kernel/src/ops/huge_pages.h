// Large scratch and result arrays are written once right after allocation;
// in 4 KiB pages their first-touch faults can cost more than the work itself.
#pragma once

#include <cstddef>

namespace vemo::ops::detail {

// Advises the whole 2 MiB pages inside [p, p + bytes) onto transparent huge
// pages, ideally before their first touch. Advice only: declined advice, or
// memory that is already mapped, changes nothing but speed.
void advise_huge_pages(const void* p, std::size_t bytes);

}  // namespace vemo::ops::detail
