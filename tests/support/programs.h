#pragma once
// Programs for tests: whether real ffmpeg is there, small fake programs, and command lines run.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stemcard::testing {

// Tests that need real ffmpeg skip without it.
inline bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Writes an executable shell script (its folder made first); returns its path.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  namespace fs = std::filesystem;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms(0755));
  return path;
}

struct ShellRun {
  int status = -1;  // the exit code; -1 when the shell could not start or did not exit
  std::string out;  // all it wrote to standard output
};

// Runs a command line through /bin/sh; redirect inside `cmd` where standard error matters.
inline ShellRun run_shell(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace stemcard::testing
