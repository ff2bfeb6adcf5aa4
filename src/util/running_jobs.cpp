/*
 * Keeps a process-wide count of live tokens under one mutex, and the destructor that drops it to
 * zero wakes every waiter in wait_idle. A moved-from token is marked not held, so only the last
 * owner decrements the count.
 */
#include "util/running_jobs.h"

#include <condition_variable>
#include <mutex>

namespace stemcard::running_jobs {

namespace {
std::mutex g_mutex;
std::condition_variable g_idle;
std::size_t g_count = 0;
}  // namespace

Token::Token() {
  std::lock_guard lock(g_mutex);
  ++g_count;
}

Token::Token(Token&& other) noexcept { other.held_ = false; }

Token::~Token() {
  if (!held_) return;
  std::lock_guard lock(g_mutex);
  if (--g_count == 0) g_idle.notify_all();
}

bool wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_idle.wait_for(lock, timeout, [] { return g_count == 0; });
}

std::size_t count() {
  std::lock_guard lock(g_mutex);
  return g_count;
}

}  // namespace stemcard::running_jobs
