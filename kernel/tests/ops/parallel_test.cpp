#include "ops/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/float_checks.h"

namespace vemo::parallel {
namespace {

using testing::run_on;

// How often each index of [0, n) was visited by one loop.
std::vector<int> visits(std::uint64_t n, std::uint64_t grain) {
  std::vector<std::atomic<int>> seen(n);
  for_each_range(n, grain, [&](std::uint64_t b, std::uint64_t e) {
    EXPECT_LT(b, e);
    for (std::uint64_t i = b; i < e; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<int> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = seen[i].load();
  return out;
}

bool each_once(const std::vector<int>& v) {
  for (int c : v) {
    if (c != 1) return false;
  }
  return true;
}

// Inside a team every loop still covers its range exactly once: one chunk,
// many chunks, chunks that do not divide the range, and more chunks than one
// loop of the team may hold (the grain is then widened).
TEST(Team, EveryLoopCoversItsRangeOnce) {
  struct Case {
    std::uint64_t n, grain;
  };
  const Case cases[] = {{1, 1},  {7, 100}, {8, 1},        {1000, 3},
                        {4099, 16}, {0, 1}, {3'000'000, 1}, {5'000'001, 2}};
  for (int threads : {0, 1, 3}) {
    run_on(threads, [&] {
      with_team_of([&] {
        // Loops one after the other on the same team, as a decode step runs them.
        for (const Case& c : cases) {
          EXPECT_TRUE(each_once(visits(c.n, c.grain)))
              << "n " << c.n << " grain " << c.grain << " threads " << threads;
        }
      });
      return 0;
    });
  }
}

// A team inside a team is the outer one, and a loop started inside a chunk
// runs on the pool: neither waits for the other.
TEST(Team, NestedTeamsAndLoopsInsideChunks) {
  std::atomic<std::uint64_t> sum{0};
  with_team_of([&] {
    with_team_of([&] {
      for_each_range(64, 1, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) {
          for_each_range(100, 7, [&](std::uint64_t b2, std::uint64_t e2) {
            sum.fetch_add(e2 - b2, std::memory_order_relaxed);
          });
        }
      });
    });
  });
  EXPECT_EQ(sum.load(), 6400u);
}

// An exception thrown by a chunk, on whichever thread, reaches the caller of
// the loop once every chunk is accounted for, and the team serves the loops
// that follow.
TEST(Team, ExceptionInAChunkReachesTheCallerAndTheTeamGoesOn) {
  for (std::uint64_t throw_at : {0u, 517u, 999u}) {
    with_team_of([&] {
      std::atomic<int> ran{0};
      try {
        for_each_range(1000, 1, [&](std::uint64_t b, std::uint64_t e) {
          if (b <= throw_at && throw_at < e) {
            throw std::runtime_error("index " + std::to_string(throw_at));
          }
          ran.fetch_add(static_cast<int>(e - b), std::memory_order_relaxed);
        });
        ADD_FAILURE() << "no exception for chunk " << throw_at;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "index " + std::to_string(throw_at));
      }
      EXPECT_LT(ran.load(), 1000);
      EXPECT_TRUE(each_once(visits(777, 5))) << "after a throw at " << throw_at;
    });
  }
}

// Several callers, each with a team of its own, at the same time: they share
// the pool's threads and every loop still covers its range once.
TEST(Team, TeamsOnSeveralThreadsAtOnce) {
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      with_team_of([&] {
        for (int round = 0; round < 50; ++round) {
          if (!each_once(visits(513, 4))) bad.fetch_add(1);
        }
      });
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vemo::parallel
