/*
 * Registers the four reverse-conversion commands. Preview and disk check run on the main thread
 * and return their JSON directly. Start runs as a task: it resets the shared reverse stop flag,
 * spawns the job on the runtime and returns null at once. Stop only raises that same flag, which
 * the spawned job holds through its copied shared_ptr.
 */
#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "sd_session/disk_estimate.h"
#include "sd_session/job.h"
#include "sd_session/matching.h"
#include "staging/volumes.h"
#include "troubleshoot/log.h"
#include "util/runtime.h"
#include "util/running_jobs.h"

namespace stemcard {

void register_reverse_commands(CommandTable& t) {
  using namespace sd_session;

  t.add("preview_reverse_match", RunMode::Main, [](Args& a) -> Json {
    std::string source = a.text("sourceDir");
    auto tracks = a.text_list("trackList");
    bool prefix = a.flag("channelPrefix");
    ChannelLayout layout = a.record("channelLayout", decode_channel_layout);
    return preview_to_json(preview_reverse_match(source, tracks, prefix, layout));
  });

  t.add("check_reverse_disk_space", RunMode::Main, [](Args& a) -> Json {
    std::string source = a.text("sourceDir");
    std::string output = a.text("outputDir");
    std::uint32_t rate = a.count32("sampleRate");
    auto tracks = a.text_list("trackList");
    bool prefix = a.flag("channelPrefix");
    ChannelLayout layout = a.record("channelLayout", decode_channel_layout);
    try {
      return disk_space_check_json(
          estimate_reverse_disk_space(source, output, rate, tracks, prefix, layout, system_volume_source()));
    } catch (const Failure& e) {
      throw CommandError(e.what());
    }
  });

  t.add("start_reverse_conversion", RunMode::Task, [](Args& a) -> Json {
    ReverseParams params = a.record("params", decode_reverse_params);
    AppState& state = a.state();
    LOG_INFO("ui::action", "start_reverse_conversion", log::text("action", "reverse_conversion_start"),
             log::text("source", params.source_dir), log::text("output", params.output_dir),
             log::num("sample_rate", params.sample_rate), log::boolean("channel_prefix", params.channel_prefix));
    // Cleared before spawning, so a stop raised for an earlier run does not carry over into this
    // one.
    state.reverse_stop_flag->exchange(false);
    ReverseJobInputs in;
    in.params = std::move(params);
    in.stop = state.reverse_stop_flag;
    in.config_dir = state.config_dir;
    in.app = &a.app();
    // The token lives exactly as long as the spawned closure that captures it.
    auto running = std::make_shared<running_jobs::Token>();
    runtime::spawn([in = std::move(in), running]() mutable { run_reverse_job(std::move(in)); });
    return nullptr;
  });

  t.add("stop_reverse_conversion", RunMode::Main, [](Args& a) -> Json {
    AppState& state = a.state();
    LOG_INFO("ui::action", "stop_reverse_conversion", log::text("action", "reverse_conversion_stop"));
    state.reverse_stop_flag->exchange(true);
    return nullptr;
  });
}

}  // namespace stemcard
