#include "ops/parallel.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace vemo::parallel {
namespace {

// The loops of one with_team call. The team's thread publishes one loop at a
// time; every thread of the team (itself included) takes chunks through one
// atomic word that holds the loop's generation, its chunk count and the next
// chunk. A chunk number below the count in the very word a thread's claim
// returned proves the loop unfinished, so its slot cannot change under it.
class Team {
 public:
  explicit Team(std::uint64_t threads) : threads_(threads) {}

  void run(std::uint64_t n, std::uint64_t grain, RangeBody body) {
    // Some eight chunks a thread, fewer when the grain asks for more work per
    // chunk: enough to even the threads out, few enough that taking them
    // costs nothing next to running them.
    grain = std::max(grain, (n + 8 * threads_ - 1) / (8 * threads_));
    std::uint64_t chunks = (n + grain - 1) / grain;
    if (chunks > kMaxChunks) {
      grain = (n + kMaxChunks - 1) / kMaxChunks;
      chunks = (n + grain - 1) / grain;
    }
    if (chunks == 1) {
      chunk(body, 0, n);
      return;
    }
    ++gen_;
    slots_[gen_ & 1].emplace(Loop{n, grain, body});
    done_.store(0, std::memory_order_relaxed);
    word_.store((gen_ & kGenMask) << kGenShift | chunks << kChunkShift, std::memory_order_release);
    while (take()) {
    }
    // The last chunks may still be running on other threads; the loop's body
    // must outlive them, whatever happened.
    Backoff wait;
    while (done_.load(std::memory_order_acquire) < chunks) wait.pause();
    if (failed_.load(std::memory_order_acquire)) {
      failed_.store(false, std::memory_order_relaxed);
      failing_.store(false, std::memory_order_relaxed);
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
  }

  // What a standing thread does until the team ends or leaves it idle too long.
  void stand_by() {
    Backoff idle;
    while (!stop_.load(std::memory_order_acquire)) {
      if (take()) {
        idle = Backoff();
        continue;
      }
      if (idle.pause() > kIdle) return;
    }
  }

  void end() { stop_.store(true, std::memory_order_release); }

 private:
  struct Loop {
    std::uint64_t n, grain;
    RangeBody body;
  };

  // Waits that spin while work is likely to come soon, then give the
  // processor up, so that a busy machine is not held by threads with nothing
  // to do.
  class Backoff {
   public:
    std::chrono::steady_clock::duration pause() {
      if (++spins_ % 64 != 0) {
        _mm_pause();
        return {};
      }
      const auto waited = std::chrono::steady_clock::now() - start_;
      if (waited > kSpin) std::this_thread::yield();
      return waited;
    }

   private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t spins_ = 0;
  };

  static constexpr std::uint64_t kNextBits = 22;
  static constexpr std::uint64_t kChunkShift = kNextBits;
  static constexpr std::uint64_t kGenShift = 2 * kNextBits;
  static constexpr std::uint64_t kNextMask = (std::uint64_t{1} << kNextBits) - 1;
  static constexpr std::uint64_t kGenMask = (std::uint64_t{1} << (64 - kGenShift)) - 1;
  // Room above the count for the claims that overshoot it (one per thread).
  static constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << (kNextBits - 1);
  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr std::chrono::milliseconds kIdle{2};

  // Takes and runs one chunk of the current loop; false when none is left.
  bool take() {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    if ((w & kNextMask) >= (w >> kChunkShift & kNextMask)) return false;
    w = word_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t c = w & kNextMask;
    if (c >= (w >> kChunkShift & kNextMask)) return false;
    const Loop& loop = *slots_[(w >> kGenShift) & 1];
    const std::uint64_t b = c * loop.grain;
    // After a chunk has thrown, the rest are counted but not run; the first
    // exception reaches the team's thread once every chunk is accounted for.
    if (!failed_.load(std::memory_order_acquire)) {
      try {
        chunk(loop.body, b, std::min(loop.n, b + loop.grain));
      } catch (...) {
        if (!failing_.exchange(true, std::memory_order_acq_rel)) {
          error_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
      }
    }
    done_.fetch_add(1, std::memory_order_release);
    return true;
  }

  static void chunk(const RangeBody& body, std::uint64_t b, std::uint64_t e);

  alignas(64) std::atomic<std::uint64_t> word_{0};
  alignas(64) std::atomic<std::uint64_t> done_{0};
  alignas(64) std::atomic<bool> stop_{false};
  std::atomic<bool> failing_{false};  // a chunk of the current loop has thrown
  std::atomic<bool> failed_{false};   // ... and error_ holds its exception
  std::exception_ptr error_;
  std::optional<Loop> slots_[2];
  std::uint64_t gen_ = 0;  // the team's thread only
  std::uint64_t threads_;
};

thread_local Team* t_team = nullptr;   // the team this thread leads
thread_local bool t_in_chunk = false;  // this thread runs a chunk of some team

void Team::chunk(const RangeBody& body, std::uint64_t b, std::uint64_t e) {
  Team* const outer = t_team;
  const bool was_in_chunk = t_in_chunk;
  t_team = nullptr;
  t_in_chunk = true;
  struct Restore {
    Team* team;
    bool in_chunk;
    ~Restore() {
      t_team = team;
      t_in_chunk = in_chunk;
    }
  } restore{outer, was_in_chunk};
  body(b, e);
}

}  // namespace

void for_range(std::uint64_t n, std::uint64_t grain, RangeBody body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (t_team != nullptr) {
    t_team->run(n, grain, body);
    return;
  }
  auto loop = [&] {
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, n, grain),
        [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
  };
  if (t_in_chunk) {
    // A loop inside a team's chunk is isolated, so that while this thread
    // waits for it, it takes none of the team's standing tasks: those would
    // hold it until the team ends, which waits for this very chunk.
    tbb::this_task_arena::isolate(loop);
  } else {
    loop();
  }
}

int concurrency() { return tbb::this_task_arena::max_concurrency(); }

void with_team(Body body) {
  const int helpers = concurrency() - 1;
  if (t_team != nullptr || helpers <= 0) {
    body();
    return;
  }
  Team team(static_cast<std::uint64_t>(helpers) + 1);
  tbb::task_group standing;
  for (int i = 0; i < helpers; ++i) standing.run([&team] { team.stand_by(); });
  t_team = &team;
  // Ends the team on every way out: the standing threads must be gone before
  // it is.
  struct End {
    Team& team;
    tbb::task_group& standing;
    ~End() {
      t_team = nullptr;
      team.end();
      standing.wait();
    }
  } end{team, standing};
  body();
}

}  // namespace vemo::parallel
