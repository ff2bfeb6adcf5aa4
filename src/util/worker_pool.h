#pragma once
// A bounded worker pool for a job's parallel phase (segment extraction, source
// normalisation): at most `workers` threads exist at once, started as work arrives and
// gone once wait() returns, so a long job never keeps the stacks of finished work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace stemcard {

class WorkerPool {
 public:
  // `workers` below 1 counts as 1.
  explicit WorkerPool(std::size_t workers);
  // Waits for every submitted task.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a worker, blocking while every worker is busy. Tasks start in the order
  // submitted. A task should catch its own failures: one that escapes is a panic. Throws
  // std::system_error only when no thread exists to run it and none can be started.
  void submit(std::function<void()> task);
  // Blocks until every submitted task has ended and the worker threads are joined. The
  // pool can take new tasks afterwards.
  void wait();

  std::size_t workers() const { return limit_; }

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;  // workers: a task or the end
  std::condition_variable room_;  // submitters: a worker fell idle; wait(): all done
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;  // tasks queued or running
  bool closing_ = false;
};

// Processors this process may run on (its affinity mask); 0 when the system cannot say.
unsigned available_processors();

}  // namespace stemcard
