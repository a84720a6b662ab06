#include "ops/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vemo::parallel {

void for_range(std::uint64_t n, std::uint64_t grain, RangeBody body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

int concurrency() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace vemo::parallel
