#pragma once
// Small file helpers of the session writers and the reverse job.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/fd_io.h"

namespace stemcard::sd_session {

// Creates the folder and its missing parents (0777 less the umask). Answers 0 or
// the errno of the first failing step.
int make_dirs(const std::filesystem::path& dir);
// Writes everything, retrying interrupted and short writes. Answers 0 or errno.
using fdio::write_all;
// Removes a folder with everything in it, never following links; errors ignored.
void remove_tree(const std::filesystem::path& dir);

}  // namespace stemcard::sd_session
