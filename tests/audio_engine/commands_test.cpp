// The mixer commands through the real dispatcher, with and without an engine.
#include <gtest/gtest.h>

#include "audio_engine/helpers.h"
#include "support/fake_shell.h"
#include "track_mappings/harness.h"
#include "track_mappings/store.h"

using namespace stemcard;
using namespace mixer_test;
namespace fs = std::filesystem;

namespace {

// The text every engine-bound mixer command returns when no audio engine has been set.
constexpr const char* kUnavailable =
    "Audio output is unavailable on this system. Connect an audio device and restart the app.";

class MixerCommands : public ::testing::Test {
 protected:
  // Each test starts with its own config folder, no engine and no mixer folder; tear-down clears
  // the engine and the folder again so the next test sees neither.
  void SetUp() override {
    state = &stores_test::use_config_dir(dir.path() / "config");
    state->audio_handle.reset();
    set_folder(std::nullopt);
  }
  void TearDown() override {
    state->audio_handle.reset();
    set_folder(std::nullopt);
  }
  void set_folder(std::optional<std::string> f) {
    // The folder is set under its own mutex, since commands read it through the same lock.
    std::lock_guard lock(state->mixer_output_dir.mutex);
    state->mixer_output_dir.value = std::move(f);
  }
  // Main-thread and task commands alike: {ok, value or error}.
  std::pair<bool, Json> run(const std::string& name, const Json& args = Json::object()) {
    // The dispatcher returns a success flag and JSON text; parsing it lets tests compare by value,
    // not by text.
    auto [ok, text] = stemcard::testing::dispatch(shell, name, args);
    return {ok, Json::parse(text)};
  }

  stores_test::TempDir dir;
  stemcard::testing::FakeShell shell;
  AppState* state = nullptr;
};

}  // namespace

// Without an engine every transport and mix command fails with kUnavailable but still logs its
// action: INFO for play, pause, stop, mute and solo, DEBUG for seek, volume and pan, with the
// arguments in snake case. mixer_get_time fails without a log line.
TEST_F(MixerCommands, WithoutAnEngine) {
  stores_test::LogCapture log;
  struct Case {
    const char* command;
    Json args;
    std::string log_line;  // "" when the command logs nothing
  };
  const std::vector<Case> cases = {
      {"mixer_play", Json::object(), R"([INFO] ui::action mixer_play action="mixer_play")"},
      {"mixer_pause", Json::object(), R"([INFO] ui::action mixer_pause action="mixer_pause")"},
      {"mixer_stop", Json::object(), R"([INFO] ui::action mixer_stop action="mixer_stop")"},
      {"mixer_seek", {{"seconds", 1.25}}, R"([DEBUG] ui::action mixer_seek action="mixer_seek" seconds=1.25)"},
      {"mixer_set_volume", {{"trackIdx", 3}, {"gain", 0.1}},
       R"([DEBUG] ui::action mixer_set_volume action="mixer_set_volume" track_idx=3 gain=0.1)"},
      {"mixer_set_pan", {{"trackIdx", 0}, {"pan", -0.5}},
       R"([DEBUG] ui::action mixer_set_pan action="mixer_set_pan" track_idx=0 pan=-0.5)"},
      {"mixer_set_mute", {{"trackIdx", 2}, {"muted", true}},
       R"([INFO] ui::action mixer_set_mute action="mixer_set_mute" track_idx=2 muted=true)"},
      {"mixer_set_solo", {{"trackIdx", 1}, {"soloed", false}},
       R"([INFO] ui::action mixer_set_solo action="mixer_set_solo" track_idx=1 soloed=false)"},
      {"mixer_get_time", Json::object(), ""},
  };
  for (const Case& c : cases) {
    // A capture per case, so each case checks only its own lines.
    stores_test::LogCapture one;
    auto [ok, value] = run(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(value, kUnavailable) << c.command;
    auto lines = one.lines();
    if (c.log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.command;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log_line}) << c.command;
    }
  }

  // Commands that need no engine still answer: no mixer support, the window refused with a
  // platform text, and a null mapping id.
  EXPECT_EQ(run("is_mixer_supported"), std::make_pair(true, Json(false)));
  EXPECT_EQ(run("open_mixer_window", {{"outputDir", "/x"}, {"mappingId", nullptr}}),
            std::make_pair(false, Json("Audio Mixer is only available on macOS in this release. Windows and Linux "
                                       "support is planned for a future update.")));
  EXPECT_EQ(run("get_mixer_mapping_id"), std::make_pair(true, Json(nullptr)));
  // No folder is checked before the engine: without a folder the text names the folder, with one
  // it is the short unavailable text.
  EXPECT_EQ(run("get_mixer_tracks"), std::make_pair(false, Json("No mixer output directory set")));
  set_folder(dir.path().string());
  EXPECT_EQ(run("get_mixer_tracks"), std::make_pair(false, Json("Audio output is unavailable on this system.")));
}

TEST_F(MixerCommands, TransportAndTime) {
  TestEngine t(2, 44100);
  state->audio_handle = t.engine;
  // 3.5 s at 44100 Hz is 3.5 x 44100 = 154350 frames; the callback applies the seek only when the
  // stream is pumped.
  EXPECT_EQ(run("mixer_seek", {{"seconds", 3.5}}), std::make_pair(true, Json(nullptr)));
  t.stream->pump(1);
  EXPECT_EQ(t.engine->shared->position.load(), 154350u);
  EXPECT_EQ(run("mixer_get_time"), std::make_pair(true, Json(3.5)));
  // A volume for slot 70 still succeeds, and no command other than mixer_play starts the stream.
  EXPECT_EQ(run("mixer_set_volume", {{"trackIdx", 70}, {"gain", 0.5}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(t.stream->plays, 0);
  EXPECT_EQ(run("mixer_play"), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(t.stream->plays, 1);
  t.stream->pump(10);
  EXPECT_TRUE(t.engine->shared->playing.load());
  EXPECT_EQ(run("mixer_stop"), std::make_pair(true, Json(nullptr)));
  t.stream->pump(1);
  // Stop takes the position back to zero.
  EXPECT_EQ(run("mixer_get_time"), std::make_pair(true, Json(0.0)));
}

TEST_F(MixerCommands, TracksFromTheMixerFolder) {
  TestEngine t;
  state->audio_handle = t.engine;
  fs::path d = dir.path() / "out";
  fs::create_directory(d);
  // Vox is stereo 16-bit: 4 bytes a frame, 192000 bytes = 48000 frames = 1.0 s at 48 kHz. Bass is
  // mono 32-bit: 4 bytes a frame, 96000 bytes = 24000 frames = 0.5 s.
  write_file(d / "Vox.wav", simple_wav(2, 48000, 16, Bytes(192000, 0)));
  write_file(d / "Bass.wav", simple_wav(1, 48000, 32, Bytes(96000, 0)));
  set_folder(d.string());
  auto [ok, value] = run("get_mixer_tracks");
  ASSERT_TRUE(ok) << value;
  // The tracks come back sorted by name, Bass before Vox, each named after its file without the
  // extension.
  EXPECT_EQ(value, Json::parse(fmt::format(
                       R"([{{"name":"Bass","file_path":"{0}/Bass.wav","duration_seconds":0.5}},{{"name":"Vox","file_path":"{0}/Vox.wav","duration_seconds":1.0}}])",
                       d.string())));
  set_folder((dir.path() / "missing").string());
  // A folder that does not exist fails with the system's error text.
  EXPECT_EQ(run("get_mixer_tracks"), std::make_pair(false, Json("No such file or directory (os error 2)")));
}

TEST_F(MixerCommands, SettingsPerMapping) {
  stores_test::LogCapture log;
  // A mapping with nothing saved reads as an empty object.
  EXPECT_EQ(run("get_mixer_settings", {{"mappingId", "m1"}}), std::make_pair(true, Json::object()));
  Json settings = {{"Kick", {{"volume_db", -3.5}, {"pan", 0.25}, {"muted", true}, {"soloed", false}}},
                   {"Snare", {{"volume_db", nullptr}, {"pan", 0.0}, {"muted", false}, {"soloed", true}}}};
  EXPECT_EQ(run("save_mixer_settings", {{"mappingId", "m1"}, {"settings", settings}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"([INFO] ui::action save_mixer_settings action="mixer_settings_saved" mapping_id="m1" track_count=2)"});
  // A fader at minus infinity is kept as null and read back as such.
  EXPECT_EQ(run("get_mixer_settings", {{"mappingId", "m1"}}), std::make_pair(true, settings));
  StoredData stored = load_store(MappingStore(state->config_dir));
  // On disk the null fader is minus infinity.
  EXPECT_EQ(stored.mixer_settings["m1"]["Snare"].volume_db, -INFINITY);
  EXPECT_EQ(run("get_mixer_settings", {{"mappingId", "other"}}), std::make_pair(true, Json::object()));

  // An empty object leaves the mapping with no settings; other mappings keep theirs.
  EXPECT_EQ(run("save_mixer_settings", {{"mappingId", "m2"}, {"settings", settings}}).first, true);
  EXPECT_EQ(run("save_mixer_settings", {{"mappingId", "m1"}, {"settings", Json::object()}}).first, true);
  stored = load_store(MappingStore(state->config_dir));
  // Saving an empty object keeps the mapping's entry, now empty, while m2 keeps both of its
  // tracks.
  EXPECT_TRUE(stored.mixer_settings.count("m1"));
  EXPECT_TRUE(stored.mixer_settings["m1"].empty());
  EXPECT_EQ(stored.mixer_settings["m2"].size(), 2u);

  // A wrong value type rejects the whole call with an argument error naming the field and the
  // expected type.
  EXPECT_EQ(run("save_mixer_settings", {{"mappingId", "m1"}, {"settings", {{"Kick", {{"pan", "left"}}}}}}),
            std::make_pair(false, Json("invalid args `settings` for command `save_mixer_settings`: invalid type: string "
                                       "\"left\", expected f64")));
}

TEST_F(MixerCommands, SettingsWriteFailureIsTheWritersText) {
  // A file in place of the config folder makes the settings write fail, and the command returns
  // the system's error text.
  fs::remove_all(state->config_dir);
  stores_test::write_text(state->config_dir, "a file where the folder should be");
  auto [ok, value] = run("save_mixer_settings", {{"mappingId", "m1"}, {"settings", Json::object()}});
  EXPECT_FALSE(ok);
  EXPECT_NE(value.get<std::string>().find("(os error"), std::string::npos) << value;
  fs::remove(state->config_dir);
}

TEST_F(MixerCommands, PeaksCommands) {
  fs::path wav = dir.path() / "Kick.wav";
  // Four mono samples at 16 bits: 16384, -8192, 0 and 4096 over 32768 give magnitudes 0.5, 0.25, 0
  // and 0.125, one sample per bin.
  write_file(wav, simple_wav(1, 8000, 16, pcm16({16384, -8192, 0, 4096})));
  auto [ok, peaks] = run("compute_peaks_range", {{"filePath", wav.string()}, {"totalBins", 4}, {"fromBin", 0}, {"toBin", 4}});
  ASSERT_TRUE(ok) << peaks;
  EXPECT_EQ(peaks, Json::parse("[0.5,0.25,0.0,0.125]"));
  EXPECT_EQ(run("compute_peaks_range", {{"filePath", (dir.path() / "x.wav").string()}, {"totalBins", 4}, {"fromBin", 0}, {"toBin", 4}}),
            std::make_pair(false, Json("No such file or directory (os error 2)")));
  // Nothing cached yet reads as an empty array; after the save the same peaks come back.
  EXPECT_EQ(run("try_load_cached_peaks", {{"filePath", wav.string()}, {"numBins", 4}}), std::make_pair(true, Json::array()));
  EXPECT_EQ(run("save_peaks_cache", {{"filePath", wav.string()}, {"peaks", peaks}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(run("try_load_cached_peaks", {{"filePath", wav.string()}, {"numBins", 4}}), std::make_pair(true, peaks));
  // A non-number peak is refused as an argument error.
  EXPECT_EQ(run("save_peaks_cache", {{"filePath", wav.string()}, {"peaks", {1, 0.5, "x"}}}),
            std::make_pair(false, Json("invalid args `peaks` for command `save_peaks_cache`: invalid type: string \"x\", "
                                       "expected f32")));
}
