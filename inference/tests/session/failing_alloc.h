// Allocation failures on demand. The session tests' binary replaces the global
// operator new (failing_alloc.cpp): every request goes to malloc unless the
// calling thread has armed one of the guards below, and only that thread's
// requests can fail, so the pool's workers never see a failure meant for a
// test. Works under every build, sanitizers included, where an address-space
// limit would not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo::test {

// Lets `count` allocations of this thread through, fails the next one, then
// lets everything through again. Guards do not nest.
class FailAfter {
 public:
  explicit FailAfter(std::uint64_t count);
  ~FailAfter();
  FailAfter(const FailAfter&) = delete;
  FailAfter& operator=(const FailAfter&) = delete;

  // Whether the failing allocation has come.
  bool failed() const;
};

// Fails every allocation of this thread larger than `bytes`, as an address
// space with no room for one large block but room for the small ones does.
class RefuseAbove {
 public:
  explicit RefuseAbove(std::size_t bytes);
  ~RefuseAbove();
  RefuseAbove(const RefuseAbove&) = delete;
  RefuseAbove& operator=(const RefuseAbove&) = delete;

  // Requests refused since the guard was made.
  std::uint64_t refused() const;
};

}  // namespace vemo::test
