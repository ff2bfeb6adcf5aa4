/*
 * Registers the mixer's front-end commands: they read named arguments, log the action, and either
 * answer from the stored mapping data and peak caches or pass an `AudioCommand` to the engine.
 * Pause, stop and seek are sent with `send_audio_command`, which waits for queue room; volume,
 * pan, mute and solo use `try_send_audio_command`, which drops a command when the queue is full.
 * Library errors (`StoreError`, `PeaksError`, `std::runtime_error`) are rethrown as `CommandError`
 * with the same message. Any command that needs the engine fails with the "unavailable" text when
 * the state holds no audio handle.
 */
#include <filesystem>
#include <memory>

#include "audio_engine/engine.h"
#include "audio_engine/peaks.h"
#include "audio_engine/tracks.h"
#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "track_mappings/store.h"
#include "troubleshoot/log.h"

namespace stemcard {
namespace {

// The long text is thrown by `engine_of`. The short one is thrown by `get_mixer_tracks`, which
// checks its own copy of the handle.
constexpr const char* kUnavailable =
    "Audio output is unavailable on this system. Connect an audio device and restart the app.";
constexpr const char* kUnavailableShort = "Audio output is unavailable on this system.";
constexpr const char* kNotOffered =
    "Audio Mixer is only available on macOS in this release. Windows and Linux support is planned for a future "
    "update.";

// Every engine command goes through here, so a missing engine always gives the same
// `CommandError`.
AudioEngine& engine_of(AppState& s) {
  if (!s.audio_handle) throw CommandError(kUnavailable);
  return *s.audio_handle;
}

// Returns a copy taken under the guard's mutex, so the caller holds no lock once this returns.
std::optional<std::string> copy_of(const Guarded<std::optional<std::string>>& g) {
  std::lock_guard lock(g.mutex);
  return g.value;
}

// Anything other than an array fails through `decode::invalid_type`. Each element is decoded as a
// 32-bit float in order.
std::vector<float> peaks_from_json(const Json& v) {
  if (!v.is_array()) decode::invalid_type(v, "a sequence");
  std::vector<float> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(decode::f32(e));
  return out;
}

Json floats_to_json(const std::vector<float>& values) {
  Json j = Json::array();
  for (float f : values) j.push_back(json_f32(f));
  return j;
}

// Pause and stop: no arguments, logged, sent waiting for room in the queue.
void add_transport(CommandTable& t, const char* name, audio::AudioCommand (*make)()) {
  // `name` and the function pointer are captured by value and point to static data, so the lambda
  // can outlive this call.
  t.add(name, RunMode::Main, [name, make](Args& a) -> Json {
    AppState& s = a.state();
    LOG_INFO("ui::action", name, log::text("action", name));
    send_audio_command(engine_of(s), make());
    return nullptr;
  });
}

log::Field setting_field(std::string_view key, float v) { return log::f32(key, v); }
log::Field setting_field(std::string_view key, bool v) { return log::boolean(key, v); }

// Volume, pan, mute and solo: a track index and one value (logged under its argument name), sent without
// waiting (dropped when the queue is full).
template <class Value>
void add_track_setting(CommandTable& t, const char* name, log::Level level, const char* key,
                       Value (Args::*read)(std::string_view) const,
                       audio::AudioCommand (*make)(std::size_t, Value)) {
  // Everything is captured by value, including the member-function pointer `read`, which is
  // applied to the call's `Args`.
  t.add(name, RunMode::Main, [=](Args& a) -> Json {
    AppState& s = a.state();
    std::uint64_t idx = a.count("trackIdx");
    Value v = (a.*read)(key);
    // Logged at the level the caller picked: Debug for volume and pan, Info for mute and solo.
    SC_LOG(level, "ui::action", name, log::text("action", name), log::num("track_idx", idx), setting_field(key, v));
    try_send_audio_command(engine_of(s), make(idx, v));
    return nullptr;
  });
}

}  // namespace

void register_mixer_commands(CommandTable& t) {
  t.add("is_mixer_supported", RunMode::Main, [](Args& a) -> Json {
    // The state is fetched but the answer is fixed: the mixer is reported as unsupported.
    a.state();
    return false;
  });

  // Both arguments are read before the command fails with the not-offered message.
  t.add("open_mixer_window", RunMode::Main, [](Args& a) -> Json {
    a.state();
    a.text("outputDir");
    a.optional_text("mappingId");
    throw CommandError(kNotOffered);
  });

  t.add("get_mixer_mapping_id", RunMode::Main, [](Args& a) -> Json {
    std::optional<std::string> id = copy_of(a.state().mixer_mapping_id);
    return id ? Json(*id) : Json(nullptr);
  });

  t.add("get_mixer_settings", RunMode::Main, [](Args& a) -> Json {
    AppState& s = a.state();
    std::string id = a.text("mappingId");
    // Loads the whole store on each call. An id with no saved settings gives an empty map rather
    // than an error.
    StoredData data = load_store(MappingStore(s.config_dir));
    auto it = data.mixer_settings.find(id);
    return serialize_mixer_settings_map(it == data.mixer_settings.end() ? MixerSettingsMap{} : it->second);
  });

  t.add("save_mixer_settings", RunMode::Task, [](Args& a) -> Json {
    AppState& s = a.state();
    std::string id = a.text("mappingId");
    MixerSettingsMap settings = a.record("settings", mixer_settings_map_from_json);
    LOG_INFO("ui::action", "save_mixer_settings", log::text("action", "mixer_settings_saved"), log::debug("mapping_id", id),
             log::num("track_count", settings.size()));
    try {
      // Replaces the whole saved map for this id and leaves other ids unchanged.
      modify_store(MappingStore(s.config_dir), [&](StoredData& d) { d.mixer_settings[id] = settings; });
    } catch (const StoreError& e) {
      throw CommandError(e.what());
    }
    return nullptr;
  });

  t.add("get_mixer_tracks", RunMode::Task, [](Args& a) -> Json {
    AppState& s = a.state();
    std::optional<std::string> folder = copy_of(s.mixer_output_dir);
    if (!folder) throw CommandError("No mixer output directory set");
    // Holding a copy of the shared handle keeps the engine alive while the tracks load, even if
    // the state's handle is replaced meanwhile.
    std::shared_ptr<AudioEngine> engine = s.audio_handle;
    if (!engine) throw CommandError(kUnavailableShort);
    std::vector<MixerTrackInfo> tracks;
    try {
      tracks = load_mixer_tracks(*folder, *engine);
    } catch (const std::runtime_error& e) {
      throw CommandError(e.what());
    }
    Json out = Json::array();
    for (const auto& t : tracks) out.push_back(mixer_track_info_to_json(t));
    return out;
  });

  t.add("try_load_cached_peaks", RunMode::Main, [](Args& a) -> Json {
    std::string path = a.text("filePath");
    std::uint64_t n = a.count("numBins");
    // Returns whatever `try_load_cached_peaks` gives for the path and bin count, serialized as a
    // float array.
    return floats_to_json(try_load_cached_peaks(path, n));
  });

  t.add("compute_peaks_range", RunMode::Task, [](Args& a) -> Json {
    std::string path = a.text("filePath");
    std::uint64_t total = a.count("totalBins");
    std::uint64_t from = a.count("fromBin");
    std::uint64_t to = a.count("toBin");
    try {
      return floats_to_json(compute_peaks(path, total, from, to));
    } catch (const PeaksError& e) {
      throw CommandError(e.what());
    }
  });

  t.add("save_peaks_cache", RunMode::Main, [](Args& a) -> Json {
    std::string path = a.text("filePath");
    std::vector<float> peaks = a.record("peaks", peaks_from_json);
    try {
      save_peaks_cache(path, peaks);
    } catch (const PeaksError& e) {
      throw CommandError(e.what());
    }
    return nullptr;
  });

  t.add("mixer_play", RunMode::Main, [](Args& a) -> Json {
    AppState& s = a.state();
    LOG_INFO("ui::action", "mixer_play", log::text("action", "mixer_play"));
    AudioEngine& e = engine_of(s);
    // Only the first play resumes the output stream, so the play command is sent after the stream
    // is running.
    ensure_output_started(e);
    send_audio_command(e, audio::AudioCommand::play());
    return nullptr;
  });

  add_transport(t, "mixer_pause", audio::AudioCommand::pause);
  add_transport(t, "mixer_stop", audio::AudioCommand::stop);

  t.add("mixer_seek", RunMode::Main, [](Args& a) -> Json {
    AppState& s = a.state();
    double seconds = a.number("seconds");
    LOG_DEBUG("ui::action", "mixer_seek", log::text("action", "mixer_seek"), log::f64("seconds", seconds));
    send_audio_command(engine_of(s), audio::AudioCommand::seek(seconds));
    return nullptr;
  });

  add_track_setting(t, "mixer_set_volume", log::Level::Debug, "gain", &Args::short_number,
                    audio::AudioCommand::set_volume);
  add_track_setting(t, "mixer_set_pan", log::Level::Debug, "pan", &Args::short_number, audio::AudioCommand::set_pan);
  add_track_setting(t, "mixer_set_mute", log::Level::Info, "muted", &Args::flag, audio::AudioCommand::set_mute);
  add_track_setting(t, "mixer_set_solo", log::Level::Info, "soloed", &Args::flag, audio::AudioCommand::set_solo);

  t.add("mixer_get_time", RunMode::Main, [](Args& a) -> Json {
    // Reads the position the output thread publishes, so this needs no round trip through the
    // queue.
    return json_f64(engine_of(a.state()).time_seconds());
  });
}

}  // namespace stemcard
