#pragma once
// Detached jobs, counted so that the program's way out can give them a bounded time to
// stop and clean up before the process ends.
#include <chrono>
#include <cstddef>

namespace stemcard::running_jobs {

// Held for the whole life of one job (taken before the job's task is spawned).
class Token {
 public:
  Token();
  ~Token();
  Token(Token&& other) noexcept;
  Token& operator=(Token&&) = delete;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  bool held_ = true;
};

// Waits until no job holds a token, at most `timeout`. True when none does.
bool wait_idle(std::chrono::milliseconds timeout);
std::size_t count();

}  // namespace stemcard::running_jobs
