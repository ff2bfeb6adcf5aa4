// Troubleshoot mode's commands and the environment snapshot.
#include <fmt/format.h>

#include "settings/settings.h"
#include "track_mappings/store.h"
#include "troubleshoot/log.h"
#include "troubleshoot/snapshot.h"
#include "troubleshoot_harness.h"

namespace stemcard {
namespace {

using testing::TroubleshootTest;

const std::string kBanner =
    "[INFO] troubleshoot::snapshot \u2500\u2500 Troubleshoot enabled \u2014 capturing initial environment snapshot "
    "\u2500\u2500";

// The expected environment line. buffer_len is the buffer size before the snapshot started, and
// config_dir and log_path come from the state the test set up.
std::string env_line(const AppState& s, std::size_t buffer_len) {
  return fmt::format(
      "[INFO] troubleshoot::snapshot::env environment app_version=\"3.1.0\" os_family=\"linux\" cpu_arch=\"x86_64\" "
      "build_mode=\"release\" locale=en-US recent_panic_count=0 troubleshoot_buffer_len={} config_dir={} log_path={}",
      buffer_len, s.config_dir.string(), s.troubleshoot_state.log_path.string());
}

// What an en-US snapshot after `before` buffered lines writes: the banner, the environment, then `rest`.
std::vector<std::string> snapshot_lines(const AppState& s, std::size_t before, std::vector<std::string> rest) {
  // The banner and the environment line always come first, followed by the settings and mapping
  // lines the caller passes.
  rest.insert(rest.begin(), {kBanner, env_line(s, before)});
  return rest;
}

// Slot keys are read as unsigned decimal numbers, an optional leading '+' allowed, sorted by
// number and then by key bytes, and written with at least two digits. For example "12","2","100"
// gives "ch.02=Snare | ch.12=Vox | ch.100=Far". Keys with '-', letters, nothing, other characters,
// or a value above 2^64−1 are dropped, and so are blank names.
TEST(MappingSlots, Table) {
  struct Case {
    std::map<std::string, std::string> tracks;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"1", "Kick"}, {"12", "Vox"}}, "ch.01=Kick | ch.12=Vox"},
      {{{"12", "Vox"}, {"2", "Snare"}, {"100", "Far"}}, "ch.02=Snare | ch.12=Vox | ch.100=Far"},  // by number
      // The same number under three keys: equal numbers keep the keys' byte order.
      {{{"7", "c"}, {"07", "b"}, {"+7", "a"}}, "ch.07=a | ch.07=b | ch.07=c"},
      {{{"x7", "A"}, {"-7", "B"}, {"+", "C"}, {"", "D"}, {"7a", "E"}, {"\u0667", "F"}}, ""},
      {{{"1", "  "}, {"2", ""}, {"3", "\u00a0"}}, ""},   // blank names are left out
      {{{"4", " Bass "}}, "ch.04= Bass "},                // the name as stored
      {{{"18446744073709551615", "Max"}, {"18446744073709551616", "Over"}}, "ch.18446744073709551615=Max"},
  };
  // The expected text labels each case, since an empty expectation is shared by several of them.
  for (const Case& c : cases) EXPECT_EQ(mapping_slots_text(c.tracks), c.want) << c.want;
}

// With the mode off, the state reports enabled=false, and the snapshot command returns null
// without adding a line.
TEST_F(TroubleshootTest, OffByDefaultSnapshotWritesNothing) {
  LOG_WARN("ui", "before");
  Json st = ok("get_troubleshoot_state");
  EXPECT_EQ(st.dump(), fmt::format(R"({{"enabled":false,"logPath":{},"bufferLen":{}}})",
                                   Json(state_->troubleshoot_state.log_path.string()).dump(), buffer().size()));
  std::size_t before = buffer().size();
  EXPECT_TRUE(ok("emit_troubleshoot_snapshot_now", {{"locale", "en-US"}}).is_null());
  EXPECT_EQ(buffer().size(), before);
}

// With no settings file and no mapping store, the snapshot shows defaults: empty folders, Dark
// theme and a mapping count of 0.
TEST_F(TroubleshootTest, SnapshotWithoutSettingsOrMappings) {
  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});
  auto [before, lines] = lines_added_by("emit_troubleshoot_snapshot_now", {{"locale", "en-US"}});
  EXPECT_EQ(lines, snapshot_lines(*state_, before, {
                "[INFO] troubleshoot::snapshot::settings settings input_directory= output_directory= theme=Dark "
                "selected_mapping_id= migration_completed=false",
                "[INFO] troubleshoot::snapshot::mappings mappings_empty count=0",
            }));
}

// active follows the store's selected_id, not the settings' selected_mapping_id. The upper
// mapping's slots are empty because its blank name and non-numeric key are dropped, yet its
// track_count of 2 counts both entries.
TEST_F(TroubleshootTest, SnapshotFromAFixtureStore) {
  AppSettings settings;
  settings.input_directory = "/media/card";
  settings.theme = Theme::Light;
  settings.selected_mapping_id = "kept-in-settings";
  settings.migration_completed = true;
  save_settings_file(config_.path(), settings);

  StoredData data;
  TrackMapping lower{"id-lower", "band", {{"12", "Vox"}, {"1", "Kick"}}, true, {}, {}};
  TrackMapping upper{"id-upper", "Band", {{"3", " "}, {"x7", "Odd"}}, false, {}, {}};
  data.mappings = {{lower.id, lower}, {upper.id, upper}};
  data.selected_id = "id-lower";
  save_store(MappingStore(config_.path()), data);

  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});
  // This line is logged before the snapshot, so it is counted in before and in the environment
  // line's buffer length.
  LOG_INFO("ui", "one line before the snapshot");
  auto [before, lines] = lines_added_by("emit_troubleshoot_snapshot_now", {{"locale", "en-US"}});
  EXPECT_EQ(lines, snapshot_lines(*state_, before, {
                "[INFO] troubleshoot::snapshot::settings settings input_directory=/media/card output_directory= "
                "theme=Light selected_mapping_id=kept-in-settings migration_completed=true",
                "[INFO] troubleshoot::snapshot::mappings mappings_summary count=2 selected_id=id-lower",
                // Byte-wise by name: "Band" before "band".
                "[INFO] troubleshoot::snapshot::mappings mapping active=false id=id-upper name=Band track_count=2 "
                "channel_prefix=false slots=",
                "[INFO] troubleshoot::snapshot::mappings mapping active=true id=id-lower name=band track_count=2 "
                "channel_prefix=true slots=ch.01=Kick | ch.12=Vox",
            }));
}

// Five lines: banner, environment, settings, summary and one mapping. A selected id that names no
// mapping still appears in the summary, but it marks no mapping active.
TEST_F(TroubleshootTest, SelectedIdOfADeletedMappingMarksNoneActive) {
  StoredData data;
  data.mappings = {{"a", TrackMapping{"a", "Show", {{"1", "Kick"}}, false, {}, {}}}};
  data.selected_id = "gone";
  save_store(MappingStore(config_.path()), data);
  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "de-DE"}});
  auto lines = lines_added_by("emit_troubleshoot_snapshot_now", {{"locale", "de-DE"}}).second;
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "[INFO] troubleshoot::snapshot::mappings mappings_summary count=1 selected_id=gone");
  EXPECT_EQ(lines[4],
            "[INFO] troubleshoot::snapshot::mappings mapping active=false id=a name=Show track_count=1 "
            "channel_prefix=false slots=ch.01=Kick");
}

// Off admits WARN and above; on also admits INFO and DEBUG but not TRACE. Switching does not clear
// the buffer, and a second enable leaves the filter as it was.
TEST_F(TroubleshootTest, ModeSwapsTheThresholdAndKeepsTheBuffer) {
  LOG_INFO("ui", "info while off");
  LOG_WARN("ui", "warn while off");
  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});
  EXPECT_TRUE(ok("get_troubleshoot_state")["enabled"].get<bool>());
  LOG_DEBUG("ui", "debug while on");
  LOG_TRACE("ui", "trace while on");
  ok("set_troubleshoot_enabled", {{"enabled", false}, {"locale", "en-US"}});
  LOG_INFO("ui", "info while off again");
  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});
  ok("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});  // on again: same filter
  LOG_INFO("ui", "info while on again");

  std::vector<std::string> all = buffer();
  auto count = [&](const std::string& line) { return std::count(all.begin(), all.end(), line); };
  EXPECT_EQ(count("[INFO] ui info while off"), 0);
  EXPECT_EQ(count("[WARN] ui warn while off"), 1);
  EXPECT_EQ(count("[DEBUG] ui debug while on"), 1);
  EXPECT_EQ(count("[TRACE] ui trace while on"), 0);
  EXPECT_EQ(count("[INFO] ui info while off again"), 0);
  EXPECT_EQ(count("[INFO] ui info while on again"), 1);
  // The buffer command returns every buffered line as a JSON array, in buffer order.
  EXPECT_EQ(ok("get_troubleshoot_buffer"), Json(all));
  EXPECT_EQ(ok("get_troubleshoot_state")["bufferLen"], all.size());
}

// With filter_reload removed, enabling fails with the reload error, yet the enabled flag is
// already set and the threshold stays at WARN.
TEST_F(TroubleshootTest, PipelineGoneKeepsTheFlagAndAnswersTheText) {
  auto saved = state_->troubleshoot_state.filter_reload;
  state_->troubleshoot_state.filter_reload.reset();
  auto [good, v] = call("set_troubleshoot_enabled", {{"enabled", true}, {"locale", "en-US"}});
  // Restored straight after the call, so the ok() calls below and later tests have the reload
  // handle again.
  state_->troubleshoot_state.filter_reload = saved;
  EXPECT_FALSE(good);
  EXPECT_EQ(v, "subscriber no longer exists");
  EXPECT_TRUE(ok("get_troubleshoot_state")["enabled"].get<bool>());
  EXPECT_EQ(pipeline_->filter->threshold(), static_cast<std::uint8_t>(log::Level::Warn));
}

TEST_F(TroubleshootTest, LogPathThatIsNotUtf8IsShownLossily) {
  auto saved = state_->troubleshoot_state.log_path;
  // The 0xFF byte makes the path invalid UTF-8, and the state shows it replaced by U+FFFD.
  state_->troubleshoot_state.log_path = "/tmp/a\xff" "b/troubleshoot.log";
  Json st = ok("get_troubleshoot_state");
  state_->troubleshoot_state.log_path = saved;
  EXPECT_EQ(st["logPath"], "/tmp/a\uFFFDb/troubleshoot.log");
}

}  // namespace
}  // namespace stemcard
