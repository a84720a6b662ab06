// The test binary's global allocator: malloc and free, with the failures the
// guards of failing_alloc.h ask for. Every form without an alignment argument
// is replaced, so that what one form allocates another may free (and
// AddressSanitizer sees malloc and free only); the aligned forms stay the
// library's, which pair among themselves.
#include "session/failing_alloc.h"

#include <cstdlib>
#include <new>

namespace vemo::test {
namespace {

constexpr std::uint64_t kNoFailure = UINT64_MAX;

struct Faults {
  std::uint64_t until_failure = kNoFailure;  // requests to let through first
  std::size_t refuse_above = SIZE_MAX;
  std::uint64_t failed = 0;  // requests failed since the guard was armed
};

// Constant-initialised, so usable from the first allocation of any thread.
constinit thread_local Faults faults;

}  // namespace

FailAfter::FailAfter(std::uint64_t count) {
  faults.until_failure = count;
  faults.failed = 0;
}
FailAfter::~FailAfter() {
  faults.until_failure = kNoFailure;
}
bool FailAfter::failed() const {
  return faults.failed != 0;
}

RefuseAbove::RefuseAbove(std::size_t bytes) {
  faults.refuse_above = bytes;
  faults.failed = 0;
}
RefuseAbove::~RefuseAbove() {
  faults.refuse_above = SIZE_MAX;
}
std::uint64_t RefuseAbove::refused() const {
  return faults.failed;
}

namespace {

void* allocate(std::size_t n) noexcept {
  Faults& f = faults;
  if (n > f.refuse_above) {
    ++f.failed;
    return nullptr;
  }
  if (f.until_failure != kNoFailure) {
    if (f.until_failure == 0) {
      f.until_failure = kNoFailure;
      ++f.failed;
      return nullptr;
    }
    --f.until_failure;
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace
}  // namespace vemo::test

void* operator new(std::size_t n) {
  return vemo::test::allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
  return vemo::test::allocate_or_throw(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return vemo::test::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return vemo::test::allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
