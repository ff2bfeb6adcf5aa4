#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace stemcard {

// Starts a program found on PATH with an argument list (never a shell), stdin from
// /dev/null, no descriptor beyond 0, 1 and 2. Returns the pid, or throws std::system_error with the errno.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args);
// Starts a program and reaps it in the background; returns the error text or "".
std::string spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace stemcard
