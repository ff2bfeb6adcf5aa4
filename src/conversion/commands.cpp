/*
 * Registers start_conversion and stop_conversion, which share the AppState's conversion stop flag.
 * Start clears the flag and runs the job on a spawned task; stop sets the flag for the running job
 * to read.
 */
#include "commands/command.h"
#include "commands/registry.h"
#include "conversion/job.h"
#include "conversion/params.h"
#include "lib/app_state.h"
#include "troubleshoot/log.h"
#include "util/runtime.h"
#include "util/running_jobs.h"

namespace stemcard {

void register_conversion_commands(CommandTable& t) {
  t.add("start_conversion", RunMode::Task, [](Args& a) -> Json {
    ConversionParams params = a.record("params", decode_conversion_params);
    AppState& state = a.state();
    ShellApi& app = a.app();
    // Counts entries that are not empty as given. The job itself trims names, so a name of only
    // spaces is counted here but not there.
    std::size_t named = 0;
    for (const auto& s : params.track_list)
      if (!s.empty()) ++named;
    LOG_INFO("ui::action", "start_conversion", log::text("action", "conversion_start"),
             log::debug("input", params.input_dir), log::debug("output", params.output_dir),
             log::num("track_count", named), log::boolean("channel_prefix", params.channel_prefix));
    std::shared_ptr<std::atomic<bool>> stop = state.conversion_stop_flag;
    // The flag is cleared before spawning, so a stop left over from an earlier run does not end
    // this one at once.
    stop->exchange(false);
    ConversionEnv env = conversion_env();
    auto running = std::make_shared<running_jobs::Token>();
    // The handler replies null as soon as the task is spawned; the job's outcome reaches the page
    // only as conversion events.
    runtime::spawn([params = std::move(params), stop, &app, env, running] { run_conversion_job(params, stop, app, env); });
    return nullptr;
  });

  t.add("stop_conversion", RunMode::Main, [](Args& a) -> Json {
    AppState& state = a.state();
    LOG_INFO("ui::action", "stop_conversion", log::text("action", "conversion_stop"));
    state.conversion_stop_flag->exchange(true);
    return nullptr;
  });
}

}  // namespace stemcard
