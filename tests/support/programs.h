#pragma once
// Programs for tests: whether real ffmpeg is there, and small fake programs.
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

}  // namespace stemcard::testing
