// The one door to the process-wide work-stealing pool. The pool (oneTBB) is
// created on the first parallel loop, with one worker per processor the
// process may run on, and lives until the process ends.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vemo::parallel {

// A non-owning reference to a callable body(begin, end); valid for one call.
class RangeBody {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RangeBody>)
  RangeBody(F& f)  // NOLINT: implicit by design
      : obj_(static_cast<void*>(&f)),
        call_([](void* o, std::uint64_t b, std::uint64_t e) { (*static_cast<F*>(o))(b, e); }) {}

  void operator()(std::uint64_t begin, std::uint64_t end) const { call_(obj_, begin, end); }

 private:
  void* obj_;
  void (*call_)(void*, std::uint64_t, std::uint64_t);
};

// Runs body over disjoint sub-ranges covering [0, n) on the pool and blocks
// until all are done. `grain` is the smallest range worth a task of its own.
// How the range is split is the pool's business: callers must not depend on it.
// Inside with_team on the team's own thread, the team's threads run it.
void for_range(std::uint64_t n, std::uint64_t grain, RangeBody body);

// A non-owning reference to a callable body(); valid for one call.
class Body {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Body>)
  Body(F& f)  // NOLINT: implicit by design
      : obj_(static_cast<void*>(&f)), call_([](void* o) { (*static_cast<F*>(o))(); }) {}

  void operator()() const { call_(obj_); }

 private:
  void* obj_;
  void (*call_)(void*);
};

// Runs body() on the calling thread while up to concurrency() - 1 threads of
// the pool stand by for its loops: until body returns, every for_range that
// this thread starts is handed to the waiting threads, which claim runs of
// `grain`-sized pieces (long runs first, single pieces at the end) instead of
// going through the pool's queues. A run of short
// loops that depend on each other (one decoded token) then pays for no
// hand-off between them. Which thread runs which piece is never fixed, as
// with for_range. Standing threads that find no work for a while go back to
// the pool and come back for the next loop; a loop started inside a claim
// runs on the pool as usual. A with_team inside body, or inside a claim,
// just runs its body. An exception thrown by a claim reaches the for_range
// that started it once every claim of that loop has ended.
void with_team(Body body);

template <class F>
void with_team_of(F&& body) {
  auto& ref = body;
  with_team(Body(ref));
}

template <class F>
void for_each_range(std::uint64_t n, std::uint64_t grain, F&& body) {
  auto& ref = body;
  for_range(n, grain, RangeBody(ref));
}

// Below this many values a loop over rows stays on the calling thread: the
// pool's hand-off would cost more than it saves.
inline constexpr std::uint64_t kParallelValues = std::uint64_t{1} << 15;

// body(r0, r1) over rows [0, rows) of `width` values each: on the calling
// thread for small work, else runs of whole rows on the pool, so that every
// row is computed exactly as on one thread.
template <class F>
void for_rows(std::uint64_t rows, std::uint64_t width, F&& body) {
  if (rows < 2 || rows * width < kParallelValues) {
    body(std::uint64_t{0}, rows);
    return;
  }
  const std::uint64_t grain = kParallelValues / 4 / width;
  for_each_range(rows, grain == 0 ? 1 : grain, body);
}

// Number of threads a parallel loop started from the calling thread may use.
int concurrency();

}  // namespace vemo::parallel
