/*
 * Registers the staging commands on the command table: the size of a folder's WAV files, two
 * disk-space and storage checks, and the FFmpeg path lookup, each in RunMode::Main. Each handler
 * reads its named arguments and calls the staging or estimation function. A std::runtime_error
 * from that call is turned into a CommandError carrying the same text.
 */
#include "commands/command.h"
#include "commands/registry.h"
#include "estimation/staging_plan.h"
#include "staging/ffmpeg.h"
#include "staging/volumes.h"

namespace stemcard {

void register_staging_commands(CommandTable& t) {
  t.add("get_wav_dir_size", RunMode::Main, [](Args& a) -> Json {
    std::string dir = a.text("dir");
    try {
      WavDirSize s = get_wav_dir_size(dir);
      Json j = Json::object();
      j["total_bytes"] = s.total_bytes;
      j["wav_count"] = s.wav_count;
      return j;
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is converted; any other exception leaves the handler unchanged.
      throw CommandError(e.what());
    }
  });

  t.add("check_disk_space", RunMode::Main, [](Args& a) -> Json {
    std::string input = a.text("inputDir");
    std::string output = a.text("outputDir");
    std::uint64_t tracks = a.count("numNamedTracks");
    try {
      return disk_space_check_json(check_disk_space(input, output, tracks, system_volume_source()));
    } catch (const std::runtime_error& e) {
      throw CommandError(e.what());
    }
  });

  t.add("check_conversion_storage", RunMode::Main, [](Args& a) -> Json {
    std::string input = a.text("inputDir");
    std::string output = a.text("outputDir");
    std::uint64_t tracks = a.count("numNamedTracks");
    try {
      return storage_check_json(
          check_conversion_storage(input, output, tracks, default_temp_folder(), system_volume_source()));
    } catch (const std::runtime_error& e) {
      throw CommandError(e.what());
    }
  });

  t.add("get_ffmpeg_path", RunMode::Main, [](Args& a) -> Json {
    FfmpegLookup found = find_ffmpeg(a.app());
    // A failed lookup reports the lookup's own error text; on success the path string itself is
    // the result.
    if (!found.path) throw CommandError(found.error);
    return *found.path;
  });
}

}  // namespace stemcard
