// preview_import_file, apply_import and save_template_file through the real dispatcher.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "track_mappings/harness.h"
#include "track_mappings/store.h"

using namespace stemcard;
using stores_test::call;
using stores_test::LogCapture;
using stores_test::read_text;
using stores_test::TempDir;
using stores_test::write_text;

namespace {

// config holds the store the commands use, and files holds the import files the tests write, so
// the two never share a folder.
class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_test::use_test_store_key();
    stores_test::use_config_dir(config.path());
  }
  // A CSV file from columns given as {name, track 1, track 2, ...}.
  std::string csv_file(const std::string& file, const std::vector<std::vector<std::string>>& columns) {
    // Columns may differ in length: the file has as many lines as the longest column, and shorter
    // columns leave empty cells. For example, {{"A","Kick"},{"B"}} writes "A,B\nKick,\n".
    std::size_t height = 0;
    for (const auto& c : columns) height = std::max(height, c.size());
    std::string text;
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) text += ',';
        if (r < columns[c].size()) text += columns[c][r];
      }
      text += '\n';
    }
    auto p = files / file;
    write_text(p, text);
    return p.string();
  }
  // A failed preview is recorded as a test failure, and its error value is still returned.
  Json preview(const std::string& path) {
    auto [ok, v] = call("preview_import_file", {{"path", path}});
    EXPECT_TRUE(ok) << v;
    return v;
  }
  std::string error(const std::string& cmd, Json args) { return stores_test::call_error(cmd, std::move(args)); }
  Json apply(const Json& session, Json actions) {
    auto [ok, v] = call("apply_import", {{"sessionId", session}, {"actions", std::move(actions)}});
    EXPECT_TRUE(ok) << v;
    return v;
  }
  // One entry of apply_import's actions argument: the file column it refers to and what to do with
  // it.
  static Json act(std::size_t index, const char* action) {
    return {{"source_column_index", index}, {"action", action}};
  }
  // Stores slot 1 only and a true channel prefix, so an overwrite visibly replaces the tracks and
  // resets the prefix.
  Json create(const std::string& name) {
    Json list = Json::array();
    for (int i = 0; i < 32; ++i) list.push_back(i == 0 ? "Old Kick" : "");
    auto [ok, v] = call("create_track_mapping", {{"name", name}, {"trackList", list}, {"channelPrefix", true}});
    EXPECT_TRUE(ok) << v;
    return v;
  }
  // Reads the mappings straight from the store file under config, without going through any
  // command.
  std::map<std::string, TrackMapping> stored() const { return load_store(MappingStore(config.path())).mappings; }

  TempDir config, files;
};

}  // namespace

// Each column becomes one row, judged in column order, and every row defaults to skip. Names are
// trimmed before judging, and a name equal to an earlier column's, ignoring case, is a duplicate.
// A name matching a stored mapping in another case becomes a conflict carrying that mapping's id.
TEST_F(ImportCommands, PreviewJudgesEveryColumn) {
  Json live = create(" Live ");
  std::string path = csv_file("m.csv", {{"Drums", "Kick", "Snare"},
                                        {" drums ", "Kick"},
                                        {"  DRUMS", "Kick"},
                                        {"", "Kick"},
                                        {"LIVE", "Vox"},
                                        {"Bad/Name", "Vox"},
                                        {"Nothing", "-", "n/a"},
                                        {"Twice", "Vox", "vox"},
                                        {std::string(101, 'L') + "a", "Vox"},
                                        {std::string(101, 'l') + "A", "Vox"},
                                        {std::string(101, 'L') + "b", "Vox"},
                                        {std::string(100, 'M'), "Vox"},
                                        {std::string(300, ' ') + "Padded", "Vox"}});
  Json v = preview(path);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "rows", "warnings"}));
  EXPECT_EQ(v["session_id"].get<std::string>().size(), 36u);
  auto row = [](std::size_t i, const std::string& name, std::size_t count, Json status) {
    return Json{{"source_column_index", i},
                {"mapping_name", name},
                {"named_track_count", count},
                {"status", std::move(status)},
                {"default_action", "skip"}};
  };
  auto invalid = [](const std::string& reason) { return Json{{"kind", "invalid"}, {"reason", reason}}; };
  // Row 9 matches row 8's full 102-character name ignoring case, so it is a duplicate. Row 10
  // differs only in its last character, so it is merely too long. A name of exactly 100 characters
  // passes, and 300 leading spaces are trimmed before the length check.
  Json expected = Json::array({
      row(0, "Drums", 2, {{"kind", "ok"}}),
      row(1, "drums", 1, invalid("Duplicate of mapping 'drums' earlier in this file")),
      row(2, "DRUMS", 1, invalid("Duplicate of mapping 'DRUMS' earlier in this file")),
      row(3, "", 1, invalid("Mapping name is required.")),
      row(4, "LIVE", 1, {{"kind", "conflict"}, {"existing_id", live["id"]}}),
      row(5, "Bad/Name", 1, invalid("Mapping name contains invalid characters.")),
      row(6, "Nothing", 0, invalid("At least one track must be named.")),
      row(7, "Twice", 2, invalid("Duplicate track names found: vox. Each track must have a unique name.")),
      // Names too long are shown cut; only the same whole name is a duplicate.
      row(8, std::string(100, 'L') + "\u2026", 1, invalid("Mapping name must be 100 characters or less.")),
      row(9, std::string(100, 'l') + "\u2026", 1,
          invalid("Duplicate of mapping '" + std::string(100, 'l') + "\u2026' earlier in this file")),
      row(10, std::string(100, 'L') + "\u2026", 1, invalid("Mapping name must be 100 characters or less.")),
      row(11, std::string(100, 'M'), 1, {{"kind", "ok"}}),
      row(12, "Padded", 1, {{"kind", "ok"}}),
  });
  EXPECT_EQ(v["rows"], expected);
  EXPECT_EQ(v["warnings"], Json::array());
}

// Each failure text is wrapped with the path, and none of the failures leaves an import session
// behind.
TEST_F(ImportCommands, PreviewFailures) {
  auto wrap = [](const std::string& p, const std::string& text) {
    return fmt::format("Could not import file '{}': {}", p, text);
  };
  std::string missing = (files / "missing.csv").string();
  std::string big = (files / "big.csv").string();
  // "A\n" (2 bytes) plus 10 MiB - 1 bytes of 'x' is one byte over the limit, which the text shows
  // rounded as 10.0 MB.
  write_text(big, "A\n" + std::string((10u << 20) - 1, 'x'));  // 10 MiB + 1 byte
  // Every column is counted, named or not, so 101 columns fail even though only the first has a
  // name.
  std::vector<std::vector<std::string>> wide(101, {"", "Kick"});
  wide[0][0] = "Named";
  // When every column's name is blank after trimming, the whole preview fails instead of answering
  // invalid rows.
  std::string blank = csv_file("blank.csv", {{" ", "Kick"}, {"", "Snare"}});
  std::string header_less = csv_file("empty.csv", {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, wrap(missing, fmt::format("Failed to access file '{}': No such file or directory (os error 2)", missing))},
      {big, wrap(big, "File is too large (10.0 MB). Maximum is 10 MB.")},
      {csv_file("wide.csv", wide), wrap((files / "wide.csv").string(), "File contains 101 mappings; the maximum is 100.")},
      {blank, wrap(blank, "No mappings found in this file.")},
      {header_less, wrap(header_less, "No mappings found in this file.")},
  };
  // Counts the sessions held in the shared state, under their mutex.
  auto sessions = [] {
    std::lock_guard lock(managed_state()->import_sessions.mutex);
    return managed_state()->import_sessions.value.size();
  };
  std::size_t before = sessions();
  for (const auto& [path, text] : cases) EXPECT_EQ(error("preview_import_file", {{"path", path}}), text) << path;
  EXPECT_EQ(sessions(), before);  // a failed preview keeps nothing
}

// Both limits are inclusive: 100 columns pass, and so does a file of exactly 10 MiB.
TEST_F(ImportCommands, PreviewLimitsPass) {
  std::vector<std::vector<std::string>> wide(100, {"", "Kick"});
  wide[99][0] = "Last";
  EXPECT_EQ(preview(csv_file("wide.csv", wide))["rows"].size(), 100u);
  // Exactly 10 MiB is read.
  std::string exact = (files / "exact.csv").string();
  // 2 + (10 MiB - 3) + 1 bytes is exactly 10 MiB.
  write_text(exact, "A\n" + std::string((10u << 20) - 3, 'x') + "\n");
  EXPECT_EQ(preview(exact)["rows"].size(), 1u);
}

// Actions are matched by column index. The later action for column 1 wins, so it is overwritten.
// Column 2 is invalid and is only counted as skipped even though overwrite was asked. Index 9
// names no column and is not counted.
TEST_F(ImportCommands, ApplyCreatesOverwritesAndSkips) {
  Json live = create("live");
  std::string path = csv_file("m.csv", {{"New", "Kick"}, {"LIVE", "Vox", "Gtr"}, {"", "x"}, {"Other", "Bass"}});
  Json v = preview(path);
  Json result = apply(v["session_id"], Json::array({act(0, "overwrite"), act(1, "skip"), act(1, "overwrite"),
                                                     act(2, "overwrite"), act(3, "skip"), act(9, "overwrite")}));
  EXPECT_EQ(result, (Json{{"created_count", 1}, {"overwritten_count", 1}, {"skipped_count", 2}, {"warnings", Json::array()}}));

  auto all = stored();
  ASSERT_EQ(all.size(), 2u);
  // Overwriting keeps the stored id and created_at, but takes the file's name and tracks and a
  // false channel prefix.
  const TrackMapping& over = all.at(live["id"].get<std::string>());
  EXPECT_EQ(over.name, "LIVE");
  EXPECT_EQ(over.tracks, (std::map<std::string, std::string>{{"1", "Vox"}, {"2", "Gtr"}}));
  EXPECT_FALSE(over.channel_prefix);
  EXPECT_EQ(format_rfc3339(over.created_at), live["created_at"]);
  for (const auto& [id, m] : all) {
    if (id == live["id"]) continue;
    EXPECT_EQ(m.name, "New");
    EXPECT_FALSE(m.channel_prefix);
    EXPECT_EQ(m.tracks, (std::map<std::string, std::string>{{"1", "Kick"}}));
  }
  // The selection stays with the mapping created first.
  EXPECT_EQ(call("get_selected_mapping_id").second, live["id"]);
  // A successful apply ends the session.
  EXPECT_EQ(error("apply_import", {{"sessionId", v["session_id"]}, {"actions", Json::array()}}),
            "Import session expired. Please re-open the file in the import dialog.");
}

// With nothing to create or overwrite, both rows count as skipped and no store file is written at
// all.
TEST_F(ImportCommands, ApplyWithoutChangesLeavesTheStoreAlone) {
  Json v = preview(csv_file("m.csv", {{"A", "Kick"}, {"B", "Snare"}}));
  EXPECT_EQ(apply(v["session_id"], Json::array()),
            (Json{{"created_count", 0}, {"overwritten_count", 0}, {"skipped_count", 2}, {"warnings", Json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(config / kStoreFileName));
}

TEST_F(ImportCommands, ApplyJudgesAgainstTheStoreAsItIsNow) {
  Json v = preview(csv_file("m.csv", {{"Gone", "Kick"}, {"Fresh", "Snare"}}));
  Json gone = create("gone");
  Json keep = create("keep");  // delete needs another mapping left
  Json v2 = preview(csv_file("m2.csv", {{"Gone", "Kick"}}));
  // Created after the first preview: its "overwrite" now overwrites.
  apply(v["session_id"], Json::array({act(0, "overwrite"), act(1, "overwrite")}));
  auto all = stored();
  // Three mappings: 'gone' (renamed to 'Gone' by the overwrite), 'keep', and the newly created
  // 'Fresh'.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at(gone["id"].get<std::string>()).name, "Gone");
  // Its stored twin removed since the preview: the row is new again.
  ASSERT_TRUE(call("delete_track_mapping", {{"id", gone["id"]}}).first);
  EXPECT_EQ(apply(v2["session_id"], Json::array({act(0, "overwrite")}))["created_count"], 1);
}

// A failed save leaves the session open, so the same session id applies once the folder is
// removed.
TEST_F(ImportCommands, FailedApplyKeepsTheSessionAndTheStore) {
  Json v = preview(csv_file("m.csv", {{"A", "Kick"}}));
  // A folder where the store file should be: loading reads nothing, saving fails.
  std::filesystem::create_directory(config / kStoreFileName);
  std::string text = error("apply_import", {{"sessionId", v["session_id"]}, {"actions", Json::array({act(0, "overwrite")})}});
  EXPECT_TRUE(text.starts_with("Could not apply import: ")) << text;
  EXPECT_TRUE(std::filesystem::is_directory(config / kStoreFileName));
  std::filesystem::remove(config / kStoreFileName);
  EXPECT_EQ(apply(v["session_id"], Json::array({act(0, "overwrite")}))["created_count"], 1);
}

// The actions argument is parsed before the session is looked up, so each malformed case reports
// its parse error even though session 'nope' does not exist. Only a well-formed list reaches the
// session check.
TEST_F(ImportCommands, ActionsArgument) {
  auto prefix = std::string("invalid args `actions` for command `apply_import`: ");
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), prefix + "invalid type: map, expected a sequence"},
      {Json::array({{{"source_column_index", 0}, {"action", "merge"}}}),
       prefix + "unknown variant `merge`, expected `skip` or `overwrite`"},
      {Json::array({{{"source_column_index", 0}}}), prefix + "missing field `action`"},
      {Json::array({{{"source_column_index", -1}, {"action", "skip"}}}),
       prefix + "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& [actions, text] : cases)
    EXPECT_EQ(error("apply_import", {{"sessionId", "nope"}, {"actions", actions}}), text) << actions;
  EXPECT_EQ(error("apply_import", {{"sessionId", "nope"}, {"actions", Json::array()}}),
            "Import session expired. Please re-open the file in the import dialog.");
}

// The template replaces the file's old content and has 33 LF-ended lines. Previewed, it gives
// three valid mappings with 10, 31 and 8 named tracks, and all three apply as new.
TEST_F(ImportCommands, TemplatePreviewsAsThreeMappings) {
  LogCapture log;
  std::string path = (files / "template.csv").string();
  write_text(path, "old content that is longer than nothing\n");
  auto [ok, v] = call("save_template_file", {{"path", path}});
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v, nullptr);
  std::string text = read_text(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  Json p = preview(path);
  ASSERT_EQ(p["rows"].size(), 3u);
  std::vector<int> counts;
  for (const auto& r : p["rows"]) {
    EXPECT_EQ(r["status"], (Json{{"kind", "ok"}})) << r;
    counts.push_back(r["named_track_count"]);
  }
  EXPECT_EQ(counts, (std::vector<int>{10, 31, 8}));
  EXPECT_EQ(apply(p["session_id"], Json::array({act(0, "overwrite"), act(1, "overwrite"), act(2, "overwrite")}))["created_count"], 3);
  // Only the first three captured lines are checked: one ui::action line per command, in call
  // order.
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("[INFO] ui::action save_template_file action=\"template_save\" file={}", path));
  EXPECT_EQ(lines[1], fmt::format("[INFO] ui::action preview_import_file action=\"import_preview\" file={}", path));
  EXPECT_EQ(lines[2], fmt::format("[INFO] ui::action apply_import action=\"import_apply\" session_id={} action_count=3",
                                  p["session_id"].get<std::string>()));
}

// A path inside a folder that does not exist fails the save, and the path is quoted in both the
// outer and the inner text.
TEST_F(ImportCommands, TemplateFailure) {
  std::string path = (files / "no-such-folder" / "t.csv").string();
  EXPECT_EQ(error("save_template_file", {{"path", path}}),
            fmt::format("Could not save template to '{}': Failed to create template file at '{}'", path, path));
}
