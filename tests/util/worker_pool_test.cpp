/*
 * Tests WorkerPool: it never runs more tasks at once than its worker count, submit blocks while
 * every worker is busy, one worker runs tasks in the order they were submitted, the pool takes
 * work again after wait, and destruction waits for pending tasks. live_threads counts this
 * process's threads through /proc/self/task. Comparing that count before and after shows the
 * pool's threads start per phase and are gone once wait returns.
 */
#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using stemcard::WorkerPool;

namespace {

// /proc/self/task holds one entry per thread of this process.
std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(WorkerPool, RunsEveryTaskOnAtMostItsWorkerCountOfThreads) {
  const std::size_t before = live_threads();
  WorkerPool pool(3);
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<std::size_t> most_threads{0};
  std::mutex m;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 60; ++i) {
    pool.submit([&] {
      int now = ++running;
      // Raises most to now only when now is larger. compare_exchange_weak reloads seen when it
      // fails, and it can fail spuriously, hence the loop.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::size_t threads = live_threads();
      for (std::size_t seen = most_threads.load(); threads > seen && !most_threads.compare_exchange_weak(seen, threads);) {
      }
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      // The sleep keeps tasks overlapping so the concurrency limit is actually put to the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++done;
    });
  }
  pool.wait();
  EXPECT_EQ(done.load(), 60);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(ids.size(), 3u);
  // The process may have gained at most the pool's three threads while tasks ran.
  EXPECT_LE(most_threads.load(), before + 3);
  // The workers are gone once the phase is over.
  EXPECT_EQ(live_threads(), before);
}

TEST(WorkerPool, SubmitWaitsForAFreeWorkerAndKeepsTheOrder) {
  WorkerPool pool(1);
  std::atomic<bool> release{false}, second_submitted{false};
  std::vector<int> order;
  // This task holds the only worker until release is set.
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    order.push_back(1);
  });
  // The second submit runs on its own thread because it is expected to block.
  std::thread submitter([&] {
    pool.submit([&] { order.push_back(2); });
    second_submitted = true;
  });
  // If submit did not wait for a free worker, the 50 ms would be ample time for second_submitted
  // to become true.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_submitted.load());
  release = true;
  submitter.join();
  EXPECT_TRUE(second_submitted.load());
  pool.wait();
  // Tasks ran in submission order on the single worker.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(WorkerPool, TakesWorkAgainAfterWaitAndWaitsWhenItGoes) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(0);  // counts as one
    EXPECT_EQ(pool.workers(), 1u);
    pool.submit([&] { ++done; });
    pool.wait();
    EXPECT_EQ(done.load(), 1);
    pool.wait();  // nothing to wait for
    // This task is still pending when the pool is destroyed, and the count of 2 afterwards shows
    // destruction waited for it.
    pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  EXPECT_EQ(done.load(), 2);
}

// The processor count is never reported as 0.
TEST(WorkerPool, AvailableProcessors) { EXPECT_GE(stemcard::available_processors(), 1u); }
