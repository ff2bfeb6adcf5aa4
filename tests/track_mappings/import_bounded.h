#pragma once
// Reads an import file's bytes in a forked child whose address space may grow only a set
// amount past what it holds at the fork, so a reader that allocates by what a file claims
// runs out of memory instead of passing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include <fmt/format.h>

#include "track_mappings/import/parse.h"
#include "track_mappings/import/session.h"

namespace stemcard::import_test {

inline std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// The preview's answer on `bytes`: "ok: {columns} columns" with the warnings, or the
// failure text and its cause; "out of memory" or how the child ended otherwise.
inline std::string answer_within(std::string_view ext, const std::string& bytes, std::size_t headroom = 100u << 20) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      rlimit rl{};
      rl.rlim_cur = rl.rlim_max = address_space_bytes() + headroom;
      ::setrlimit(RLIMIT_AS, &rl);
      auto parsed = import::parse_import_bytes(ext, bytes);
      import::check_import_limits(parsed);
      text = fmt::format("ok: {} columns", parsed.column_count());
      for (const auto& w : parsed.warnings) text += " | " + w;
    } catch (const import::ImportError& e) {
      text = e.what();
      if (!e.cause.empty()) text += " / " + e.cause;
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    }
    std::size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child ended with status {}: {}", status, out);
  return out;
}

}  // namespace stemcard::import_test
