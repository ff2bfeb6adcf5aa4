/*
 * At exit, raises both stop flags on the managed state (when there is one) if jobs are running. It
 * waits up to the grace period for them, then kills ffmpeg children in every case.
 */
#include "lib/shutdown.h"

#include "commands/command.h"
#include "lib/app_state.h"
#include "staging/ffmpeg.h"
#include "troubleshoot/log.h"
#include "util/running_jobs.h"

namespace stemcard {

void stop_jobs_before_exit(std::chrono::milliseconds grace) {
  if (running_jobs::count() > 0) {
    LOG_INFO("stemcard_lib", "exit: stopping running jobs");
    if (auto state = managed_state()) {
      state->conversion_stop_flag->store(true);
      state->reverse_stop_flag->store(true);
    }
    if (!running_jobs::wait_idle(grace)) LOG_WARN("stemcard_lib", "exit: a job did not finish its clean-up in time");
  }
  kill_all_ffmpeg_children();
}

}  // namespace stemcard
