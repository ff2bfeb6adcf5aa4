#pragma once
// The program's way out (File > Quit, the last window closed, SIGTERM, SIGINT, SIGHUP):
// running jobs are asked to stop and given a bounded time to clean up; then every ffmpeg
// child still running is killed with whatever it started.
#include <chrono>

namespace stemcard {

inline constexpr std::chrono::milliseconds kExitGrace{5000};

void stop_jobs_before_exit(std::chrono::milliseconds grace = kExitGrace);

}  // namespace stemcard
