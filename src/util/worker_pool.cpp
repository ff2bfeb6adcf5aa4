/*
 * Runs submitted tasks on at most limit_ threads, starting a new thread only when every existing
 * one is busy. busy_ counts tasks queued or running, all under mutex_: submit blocks on room_
 * while busy_ has reached the limit, workers take tasks from queue_ in order and signal room_
 * after each one, and wait() drains the pool, closes it, joins every thread and reopens it for new
 * work.
 */
#include "util/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "util/panic.h"

namespace stemcard {

WorkerPool::WorkerPool(std::size_t workers) : limit_(std::max<std::size_t>(workers, 1)) {}

WorkerPool::~WorkerPool() { wait(); }

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return busy_ < limit_; });
  // A worker is idle (or one more may start): the task runs without waiting behind another.
  const bool need_thread = busy_ >= threads_.size();
  queue_.push_back(std::move(task));
  ++busy_;
  // Every thread is busy, so no idle worker could take the task off the queue and a new thread is
  // started.
  if (need_thread) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The task stays queued and counted in busy_; the next worker to finish its task picks it
      // up.
      if (!threads_.empty()) return;  // the running workers take it over
      queue_.pop_back();
      --busy_;
      throw;
    }
    return;
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
    // Closing with an empty queue ends the thread; a thread woken with tasks still queued runs
    // them first.
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    lock.lock();
    --busy_;
    room_.notify_all();
  }
}

void WorkerPool::wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    // busy_ reaching zero means the queue is empty and no task is running, so every thread is
    // waiting on wake_.
    room_.wait(lock, [&] { return busy_ == 0; });
    closing_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  // Reopened, and with threads_ empty the next submit starts a fresh thread.
  closing_ = false;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace stemcard
