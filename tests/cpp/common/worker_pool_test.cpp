/*
 * Tests `parallel_for`: every index below the count is called exactly once, including for counts 0
 * and 1; the first exception is rethrown only after all other calls have ended; the pool stays
 * usable afterwards; and concurrent callers all get correct results.
 */
#include "common/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fenlo {
namespace {

TEST(WorkerPool, CallsEveryIndexOnce) {
  for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> calls(count);
    // The counters are atomic because calls may run on several threads at once.
    parallel_for(count, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << "count " << count << " index " << i;
  }
}

TEST(WorkerPool, RethrowsTheFirstFailureAfterAllCallsEnd) {
  std::atomic<int> running{0};
  EXPECT_THROW(parallel_for(100,
                            [&](std::size_t i) {
                              running.fetch_add(1);
                              if (i == 3) throw std::runtime_error("boom");
                              running.fetch_sub(1);
                            }),
               std::runtime_error);
  // Each call that ran to its end undid its increment, so a value of 1 means no other call was
  // still running when the exception came out.
  EXPECT_EQ(running.load(), 1);  // only the failed call never finished
  // The pool stays usable.
  std::atomic<int> sum{0};
  parallel_for(10, [&](std::size_t i) { sum.fetch_add(int(i)); });
  // 0 + 1 + ... + 9 = 45.
  EXPECT_EQ(sum.load(), 45);
}

// Jobs from several threads at once all complete: a caller that finds the workers busy
// works alone.
TEST(WorkerPool, ConcurrentCallersComplete) {
  std::vector<std::thread> callers;
  std::vector<long> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<long> parts(64, 0);
        // Each caller's round writes only its own `parts`, so callers never share a slot.
        parallel_for(parts.size(), [&](std::size_t i) { parts[i] = long(i); });
        for (long p : parts) sums[t] += p;
      }
    });
  }
  for (auto& c : callers) c.join();
  // Each round adds 0 + ... + 63 = 2016, and 50 rounds give 100800 per caller.
  for (long s : sums) EXPECT_EQ(s, 50L * (63 * 64 / 2));
}

}  // namespace
}  // namespace fenlo
