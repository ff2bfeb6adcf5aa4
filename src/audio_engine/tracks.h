#pragma once
// Loading the WAV files of the mixer folder into the engine.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/engine.h"
#include "util/json.h"

namespace stemcard {

struct MixerTrackInfo {
  std::string name;
  std::string file_path;
  double duration_seconds = 0.0;
};
Json mixer_track_info_to_json(const MixerTrackInfo& t);

// A folder entry the mixer lists: a regular file (links followed) whose extension is "wav"
// in any letter case.
bool wav_file_filter(const std::filesystem::path& path);

// Maps one WAV file and walks its header. Throws std::runtime_error with the reason a file
// is skipped ("File too small for WAV header", "Not a RIFF/WAVE file", ...).
std::shared_ptr<const audio::TrackSource> open_track_source(const std::filesystem::path& path);
double track_duration_seconds(const audio::TrackSource& s);

// Lists the folder's WAV files in path order, maps them, hands them to the engine and answers
// their infos. A folder that cannot be listed throws std::runtime_error with the system text.
std::vector<MixerTrackInfo> load_mixer_tracks(const std::filesystem::path& folder, AudioEngine& engine);

}  // namespace stemcard
