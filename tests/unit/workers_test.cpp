/*
 * Tests of support::run_ordered and support::parallel_for, and of the worker count taken from the
 * environment. A run_ordered case passes a make callback, which fills a slot on some worker, and a
 * take callback, which gets the slots back in job order. Both share atomics and vectors declared
 * in the test body, and the totals are checked after the call has returned. The cases loop over
 * several worker counts, so one worker and many have to keep the same order and stop rules.
 */
#include "support/workers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "dvp/settings.hpp"

namespace {

// Holds the job's index and a text computed from it, so a slot mixed up with another job's shows
// as a mismatch at the hand-over.
struct Slot {
  std::size_t job = 0;
  std::string text;
};

// Every job is handed over once, in order and one at a time, whatever the number of
// workers; no more than `window` jobs are ever under way.
TEST(Workers, HandsJobsOverInOrderWithinTheWindow) {
  for (unsigned workers : {1u, 2u, 4u}) {
    // Jobs made but not yet handed over: raised in make and lowered at the end of take, so a
    // finished slot waiting for its turn still counts.
    std::atomic<int> live{0};
    std::atomic<int> most{0};
    std::atomic<int> taking{0};
    std::vector<std::size_t> seen;
    const std::size_t window = 3;
    const std::size_t taken = support::run_ordered<Slot>(
        100, workers, window,
        [&](std::size_t i, unsigned w, Slot& s) {
          EXPECT_LT(w, workers);
          const int now = ++live;
          // Raises most to now without a lock. A failed exchange reloads m, and the loop ends once
          // m is at least now, so a larger value from another thread is not overwritten.
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          s.job = i;
          s.text = std::to_string(i * i);
        },
        [&](std::size_t i, Slot& s) {
          EXPECT_EQ(++taking, 1);
          EXPECT_EQ(s.job, i);
          EXPECT_EQ(s.text, std::to_string(i * i));
          // A plain vector without a lock: this relies on hand-overs being one at a time, which
          // the taking counter checks.
          seen.push_back(i);
          --live;
          --taking;
          return true;
        });
    EXPECT_EQ(taken, 100u);
    ASSERT_EQ(seen.size(), 100u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    // The bound is 3 for one or two workers and 4 for four, as each worker may have a job in hand.
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(window, workers)));
  }
}

TEST(Workers, StopsStartingJobsOnceTakeSaysSo) {
  for (unsigned workers : {1u, 2u}) {
    std::atomic<std::size_t> started{0};
    const std::size_t taken = support::run_ordered<Slot>(
        1000, workers, 4, [&](std::size_t, unsigned, Slot&) { ++started; },
        [&](std::size_t i, Slot&) { return i < 9; });
    EXPECT_EQ(taken, 10u);
    EXPECT_LE(started.load(), 10u + 4u);
  }
}

// Each thread is told once that nothing is left for it to start, and makes nothing after.
TEST(Workers, EachThreadIdlesOnceAfterItsLastJob) {
  for (unsigned workers : {1u, 2u, 4u}) {
    std::vector<std::atomic<int>> idled(workers);
    const std::size_t taken = support::run_ordered<Slot>(
        50, workers, 8,
        [&](std::size_t, unsigned w, Slot&) { EXPECT_EQ(idled[w].load(), 0) << workers; },
        [&](std::size_t, Slot&) { return true; }, [&](unsigned w) { ++idled[w]; });
    EXPECT_EQ(taken, 50u);
    // A single worker gets no idle call, so 0 is expected there.
    for (unsigned w = 0; w < workers; ++w) EXPECT_EQ(idled[w].load(), workers > 1 ? 1 : 0) << w;
  }
}

TEST(Workers, ParallelForVisitsEveryIndexOnce) {
  for (unsigned workers : {1u, 2u, 5u}) {
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
      for (std::size_t chunk : {1u, 3u, 64u}) {
        std::vector<std::atomic<int>> visits(n);
        // A skipped index leaves 0 and a repeated one gives 2. Since 1000 is no multiple of 3 or
        // 64, the last chunk is a short one.
        support::parallel_for(n, workers, chunk, [&](std::size_t i) { ++visits[i]; });
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_EQ(visits[i].load(), 1) << workers << " " << n << " " << chunk << " " << i;
      }
    }
  }
}

// An exception on any thread (an allocation failure, say) never ends the process: the work
// stops and the first one is thrown again on the calling thread.
TEST(Workers, ExceptionsReachTheCallingThread) {
  for (unsigned workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    EXPECT_THROW(support::parallel_for(100, workers, 1,
                                       [](std::size_t i) {
                                         if (i == 57) throw std::bad_alloc();
                                       }),
                 std::bad_alloc);
    for (bool in_make : {true, false}) {
      std::atomic<std::size_t> taken{0};
      EXPECT_THROW(support::run_ordered<int>(
                       100, workers, 4,
                       [&](std::size_t i, unsigned, int&) {
                         if (in_make && i == 40) throw std::bad_alloc();
                       },
                       [&](std::size_t i, int&) {
                         if (!in_make && i == 40) throw std::bad_alloc();
                         ++taken;
                         return true;
                       }),
                   std::bad_alloc);
      // Only jobs 0 to 39 can be handed over before job 40 fails, in either callback.
      EXPECT_LE(taken.load(), 40u);
    }
  }
}

// A job that throws on one thread while another hands over an earlier one: the handing over
// must not take the stop back, or the threads wait for the failed job for ever.
TEST(Workers, AThrowDuringAHandOverStillStopsTheRun) {
  std::atomic<bool> taking{false};
  std::atomic<bool> throwing{false};
  auto wait_for = [](const std::atomic<bool>& flag) {
    // Gives up after 1000 sleeps of a millisecond, so a flag that is never set cannot hang the
    // test here.
    for (int i = 0; i < 1000 && !flag.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EXPECT_THROW(support::run_ordered<int>(
                   20, 2, 4,
                   [&](std::size_t i, unsigned, int&) {
                     if (i != 2) return;
                     wait_for(taking);
                     throwing = true;
                     throw std::bad_alloc();
                   },
                   [&](std::size_t i, int&) {
                     if (i == 1) {
                       taking = true;
                       wait_for(throwing);
                       // The flag is set just before the throw, so this pause leaves time for the
                       // exception to be recorded while job 1 is still being handed over.
                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     }
                     return true;
                   }),
               std::bad_alloc);
}

TEST(Workers, CountComesFromTheEnvironmentWithinLimits) {
  // hardware_concurrency may report 0 when it cannot tell, which also gives 1.
  const unsigned fallback = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
  for (auto [value, want] : std::vector<std::pair<const char*, unsigned>>{{"1", 1},
                                                                          {"2", 2},
                                                                          {"7", 7},
                                                                          {"64", 64},
                                                                          {"0", fallback},
                                                                          {"65", fallback},
                                                                          {"x", fallback},
                                                                          {"", fallback},
                                                                          {"-1", fallback},
                                                                          {"123", fallback}}) {
    ::setenv("DRAVIK_WORKERS", value, 1);
    // 64 is the largest value taken and 65 the first refused. Refused values give the fallback and
    // are not clamped to the nearest limit.
    EXPECT_EQ(dvp::workers_of(cli::settings_from_env()), want) << value;
  }
  ::unsetenv("DRAVIK_WORKERS");
  EXPECT_EQ(dvp::workers_of(cli::settings_from_env()), fallback);
}

}  // namespace
