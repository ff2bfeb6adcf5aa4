#pragma once
// Runs a piece of a test in a forked child, so that a call that blocks forever or runs out
// of memory under a limit the child sets ends the child, not the test run.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace stemcard::testing {

// The text `fn` returned in the child ("exception: …" for one it threw), or "child ended
// with status {}: {}" when the child did not exit cleanly. None when `limit` passed first:
// the child is then killed. A hang detector, never a measure of speed.
inline std::optional<std::string> answer_in_child(const std::function<std::string()>& fn,
                                                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::write(p[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (!ended) {
    int wait_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      ended = true;
  }
  ::close(p[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child ended with status {}: {}", status, got);
  return got;
}

// The address space this process holds now.
inline std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// answer_in_child with the child's address space allowed to grow only `headroom` past what
// it holds at the fork, so a reader that allocates by what a file claims fails there.
inline std::optional<std::string> answer_in_bounded_child(const std::function<std::string()>& fn, std::size_t headroom,
                                                          std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return answer_in_child(
      [&] {
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = address_space_bytes() + headroom;
        ::setrlimit(RLIMIT_AS, &rl);
        return fn();
      },
      limit);
}

}  // namespace stemcard::testing
