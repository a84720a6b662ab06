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
// time, cut into grains; every thread of the team (itself included) claims
// runs of grains through one atomic word that holds the loop's generation,
// its grain count and the next grain. A claim that succeeds against a word
// with grains left proves the loop unfinished, so its slot cannot change
// under the claimant.
class Team {
 public:
  Team(std::uint64_t threads, tbb::task_group& standing)
      : threads_(threads), standing_(standing) {}

  // Calls up the standing threads that are missing: at the start, and again
  // for a loop that comes after some of them have gone back to the pool.
  void call_up() {
    for (std::uint64_t k = standing_count_.load(std::memory_order_acquire); k + 1 < threads_; ++k) {
      standing_count_.fetch_add(1, std::memory_order_acq_rel);
      standing_.run([this] { stand_by(); });
    }
  }

  void run(std::uint64_t n, std::uint64_t grain, RangeBody body) {
    std::uint64_t grains = (n + grain - 1) / grain;
    if (grains > kMaxGrains) {
      grain = (n + kMaxGrains - 1) / kMaxGrains;
      grains = (n + grain - 1) / grain;
    }
    if (grains == 1) {
      run_claim(body, 0, n);
      return;
    }
    call_up();
    ++gen_;
    slots_[gen_ & 1].emplace(Loop{n, grain, body});
    done_.store(0, std::memory_order_relaxed);
    word_.store((gen_ & kGenMask) << kGenShift | grains << kCountShift, std::memory_order_release);
    while (take()) {
    }
    // The last claims may still be running on other threads; the loop's body
    // must outlive them, whatever happened.
    Backoff wait;
    while (done_.load(std::memory_order_acquire) < grains) wait.pause();
    if (failed_.load(std::memory_order_acquire)) {
      failed_.store(false, std::memory_order_relaxed);
      failing_.store(false, std::memory_order_relaxed);
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
  }

  void end() { stop_.store(true, std::memory_order_release); }

 private:
  // What a standing thread does until the team ends or leaves it idle too
  // long (the team's thread may be busy with other things for a while).
  void stand_by() {
    Backoff idle;
    while (!stop_.load(std::memory_order_acquire)) {
      if (take()) {
        idle = Backoff();
        continue;
      }
      if (idle.pause() > kIdle) break;
    }
    standing_count_.fetch_sub(1, std::memory_order_acq_rel);
  }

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
  static constexpr std::uint64_t kCountShift = kNextBits;
  static constexpr std::uint64_t kGenShift = 2 * kNextBits;
  static constexpr std::uint64_t kNextMask = (std::uint64_t{1} << kNextBits) - 1;
  static constexpr std::uint64_t kGenMask = (std::uint64_t{1} << (64 - kGenShift)) - 1;
  static constexpr std::uint64_t kMaxGrains = kNextMask;
  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr std::chrono::milliseconds kIdle{2};

  // Takes and runs one claim of the current loop; false when none is left.
  // Claims shrink as the loop runs out (half the remaining grains shared by
  // the team's threads, at least one): big ones while there is much to do,
  // single grains at the end, so that the threads finish together.
  bool take() {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    std::uint64_t first = 0, count = 0;
    for (;;) {
      first = w & kNextMask;
      const std::uint64_t total = w >> kCountShift & kNextMask;
      if (first >= total) return false;
      count = std::max<std::uint64_t>(1, (total - first) / (2 * threads_));
      if (word_.compare_exchange_weak(w, w + count, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        break;
      }
    }
    // The word this claim replaced still counted grains left, so the loop is
    // unfinished and its slot is the one the word names.
    const Loop& loop = *slots_[(w >> kGenShift) & 1];
    const std::uint64_t b = first * loop.grain;
    // After a claim has thrown, the rest are counted but not run; the first
    // exception reaches the team's thread once every grain is accounted for.
    if (!failed_.load(std::memory_order_acquire)) {
      try {
        run_claim(loop.body, b, std::min(loop.n, b + count * loop.grain));
      } catch (...) {
        if (!failing_.exchange(true, std::memory_order_acq_rel)) {
          error_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
      }
    }
    done_.fetch_add(count, std::memory_order_release);
    return true;
  }

  static void run_claim(const RangeBody& body, std::uint64_t b, std::uint64_t e);

  alignas(64) std::atomic<std::uint64_t> word_{0};
  alignas(64) std::atomic<std::uint64_t> done_{0};
  alignas(64) std::atomic<bool> stop_{false};
  std::atomic<bool> failing_{false};  // a claim of the current loop has thrown
  std::atomic<bool> failed_{false};   // ... and error_ holds its exception
  std::exception_ptr error_;
  std::optional<Loop> slots_[2];
  std::uint64_t gen_ = 0;  // the team's thread only
  std::uint64_t threads_;
  tbb::task_group& standing_;
  std::atomic<std::uint64_t> standing_count_{0};  // standing threads called up and not gone
};

thread_local Team* t_team = nullptr;   // the team this thread leads
thread_local bool t_in_claim = false;  // this thread runs a claim of some team

void Team::run_claim(const RangeBody& body, std::uint64_t b, std::uint64_t e) {
  Team* const outer = t_team;
  const bool was_in_claim = t_in_claim;
  t_team = nullptr;
  t_in_claim = true;
  struct Restore {
    Team* team;
    bool in_claim;
    ~Restore() {
      t_team = team;
      t_in_claim = in_claim;
    }
  } restore{outer, was_in_claim};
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
  if (t_in_claim) {
    // A loop inside a claim of a team is isolated, so that while this thread
    // waits for it, it takes none of the team's standing tasks: one would
    // hold it until it went idle, while the team waits for this very claim.
    tbb::this_task_arena::isolate(loop);
  } else {
    loop();
  }
}

int concurrency() { return tbb::this_task_arena::max_concurrency(); }

void with_team(Body body) {
  const int helpers = concurrency() - 1;
  // No team inside a team: its leader's loops already go to it, and a claim's
  // loops go to the pool.
  if (t_team != nullptr || t_in_claim || helpers <= 0) {
    body();
    return;
  }
  tbb::task_group standing;
  Team team(static_cast<std::uint64_t>(helpers) + 1, standing);
  team.call_up();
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
