/*
 * Launches a program with posix_spawnp, building a null-terminated argv whose first entry is the
 * program name, and reports failure as std::system_error. spawn_detached turns that error into
 * text and reaps the child on a detached thread.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "util/os_error.h"

extern char** environ;

namespace stemcard {

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors that a library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return pid;
}

std::string spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid;
  try {
    pid = spawn_program(program, args);
  } catch (const std::system_error& e) {
    return os_error_text(e.code().value());
  }
  std::thread([pid] {
    int status;
    // Waiting for the child to exit keeps it from staying a zombie; only an interrupted wait is
    // retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace stemcard
