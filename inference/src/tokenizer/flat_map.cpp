#include "tokenizer/flat_map.h"

#include <sys/mman.h>

#include <new>

namespace vemo::tokenizer {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}

ZeroedBuffer::ZeroedBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  // Large blocks are over-allocated by one huge page so that they can start on
  // a huge-page boundary.
  const bool large = bytes >= kHuge;
  const std::size_t page = 4096;
  const std::size_t rounded = (bytes + page - 1) / page * page;
  map_bytes_ = large ? rounded + kHuge : rounded;
  void* p = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    map_bytes_ = 0;
    throw std::bad_alloc();
  }
  map_ = p;
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (large) {
    addr = (addr + kHuge - 1) & ~(kHuge - 1);
    // Only advice: without huge pages the block works the same, just slower to fill.
    madvise(reinterpret_cast<void*>(addr), rounded, MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<void*>(addr);
  bytes_ = bytes;
}

ZeroedBuffer::~ZeroedBuffer() {
  if (map_ != nullptr) munmap(map_, map_bytes_);
}

}  // namespace vemo::tokenizer
