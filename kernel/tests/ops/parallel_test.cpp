#include "ops/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
// many chunks, chunks that do not divide the range, a grain of 0 (taken as
// 1), and more chunks than one loop of the team may hold (the grain is then
// widened): 2^22 grains of 1 are one too many.
TEST(Team, EveryLoopCoversItsRangeOnce) {
  struct Case {
    std::uint64_t n, grain;
  };
  const Case cases[] = {{1, 1}, {7, 100}, {8, 1},         {1000, 3},      {4099, 16},
                        {0, 1}, {10, 0},  {3'000'000, 1}, {5'000'001, 2}, {4'194'304, 1}};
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

// Every throwing loop of a team reports its own exception, however many loops
// of the same team threw before it; when every chunk throws, one of their
// exceptions comes back.
TEST(Team, EveryThrowingLoopOfATeamReportsItsOwnException) {
  with_team_of([&] {
    for (std::uint64_t throw_at : {3u, 998u, 500u, 0u}) {
      try {
        for_each_range(1000, 1, [&](std::uint64_t b, std::uint64_t e) {
          if (b <= throw_at && throw_at < e) {
            throw std::runtime_error("index " + std::to_string(throw_at));
          }
        });
        ADD_FAILURE() << "no exception for index " << throw_at;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "index " + std::to_string(throw_at));
      }
    }
    for (int round = 0; round < 3; ++round) {
      try {
        for_each_range(1000, 1, [&](std::uint64_t b, std::uint64_t) {
          throw std::runtime_error("index " + std::to_string(b));
        });
        ADD_FAILURE() << "no exception when every chunk throws, round " << round;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("index ", 0), 0u) << e.what();
      }
    }
  });
}

// A loop returns only once every chunk has ended, also those that other
// threads are still running when the caller finds nothing left to take, and
// so in every loop of a team, not only in its first.
TEST(Team, ALoopReturnsOnlyOnceEveryChunkHasEnded) {
  std::atomic<std::uint64_t> ended{0};
  with_team_of([&] {
    const std::thread::id caller = std::this_thread::get_id();
    for (std::uint64_t loop = 1; loop <= 3; ++loop) {
      for_each_range(64, 1, [&](std::uint64_t b, std::uint64_t e) {
        // The other threads' chunks end well after the caller's.
        const bool own = std::this_thread::get_id() == caller;
        std::this_thread::sleep_for(std::chrono::milliseconds(own ? 1 : 20));
        ended.fetch_add(e - b, std::memory_order_relaxed);
      });
      EXPECT_EQ(ended.load(), 64 * loop) << "loop " << loop;
    }
  });
}

// Standing threads that went back to the pool while the caller was busy with
// other things are called up again for its next loop: the caller's first
// chunk below ends only once another thread has run a chunk of the same loop.
// There are more loops than the team has threads, so threads called up only
// when the team began could not serve them all, however late they came.
TEST(Team, StandingThreadsAreCalledUpAgainAfterGoingIdle) {
  const int threads = concurrency();
  if (threads < 2) GTEST_SKIP() << "a pool of one thread has no standing threads";
  with_team_of([&] {
    const std::thread::id caller = std::this_thread::get_id();
    for (int loop = 0; loop < threads + 2; ++loop) {
      // Far longer than a standing thread waits for work before it leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::atomic<bool> helped{false};
      for_each_range(64, 1, [&](std::uint64_t b, std::uint64_t) {
        if (std::this_thread::get_id() != caller) {
          helped.store(true);
          return;
        }
        if (b != 0) return;
        // A guard against waiting for ever, not a measure of speed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!helped.load() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
      });
      if (!helped.load()) {
        ADD_FAILURE() << "no other thread ran a chunk of loop " << loop;
        return;
      }
    }
  });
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
