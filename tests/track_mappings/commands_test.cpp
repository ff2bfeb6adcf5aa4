/*
 * Drives the track-mapping commands (create, update, delete, select and list) through the shared
 * dispatcher harness, and checks their answers, error texts, stored selection and log lines. SetUp
 * points the process-wide state at a fresh temp folder before any command runs, so each test
 * starts from an empty store. The fixture helpers build the 32-slot track list the commands take
 * and wrap a create that must succeed. They also open the store directly for checks that look past
 * the command answers.
 */
#include <gtest/gtest.h>

#include "track_mappings/harness.h"
#include "track_mappings/store.h"

using namespace stemcard;
using stores_test::call;
using stores_test::LogCapture;
using stores_test::TempDir;

namespace {

class MappingCommands : public ::testing::Test {
 protected:
  // Each test has its own fresh TempDir. Pointing the one shared state's config folder at it gives
  // every test an empty store, whatever earlier tests saved.
  void SetUp() override {
    stores_test::use_test_store_key();
    stores_test::use_config_dir(dir.path());
  }
  // Builds the 32-element list the commands require, empty except for the given 1-based slots. For
  // example, {{1, "Kick"}, {3, "Snare"}} fills indexes 0 and 2 and leaves 30 empty strings.
  static Json tracks(std::initializer_list<std::pair<int, const char*>> named) {
    Json l = Json::array();
    for (int i = 0; i < 32; ++i) l.push_back("");
    for (const auto& [slot, name] : named) l[static_cast<std::size_t>(slot - 1)] = name;
    return l;
  }
  // Every mapping made here has Kick in slot 1 and Snare in slot 3. A failed create is recorded as
  // a test failure, but its error value is still returned.
  Json create(const std::string& name, bool prefix = false) {
    auto [ok, v] = call("create_track_mapping",
                        {{"name", name}, {"trackList", tracks({{1, "Kick"}, {3, "Snare"}})}, {"channelPrefix", prefix}});
    EXPECT_TRUE(ok) << v;
    return v;
  }
  std::string error(const std::string& cmd, Json args) { return stores_test::call_error(cmd, std::move(args)); }
  // Opens the same folder the commands use, for tests that edit or read stored data directly.
  MappingStore store() const { return MappingStore(dir.path()); }

  TempDir dir;
};

}  // namespace

// The name is stored as given, spaces included, and the answer's keys come in a fixed order.
// Creating also selects the new mapping and logs exactly one line, whose mapping_name carries the
// untrimmed name.
TEST_F(MappingCommands, CreateSelectsAndAnswersTheMapping) {
  LogCapture log;
  Json m = create(" Live Show ", true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tracks", "channel_prefix", "created_at", "modified_at"}));
  EXPECT_EQ(m["name"], " Live Show ");
  // Only named slots are stored, keyed by their 1-based slot number as text.
  EXPECT_EQ(m["tracks"], (Json{{"1", "Kick"}, {"3", "Snare"}}));
  EXPECT_EQ(m["channel_prefix"], true);
  EXPECT_EQ(call("get_selected_mapping_id").second, m["id"]);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                             "[INFO] mappings mapping_created action=\"saved\" kind=\"create\" mapping_id={} "
                             "mapping_name= Live Show  track_count=2 channel_prefix=true",
                             m["id"].get<std::string>())}));
}

// Every case must fail without storing anything, so afterwards the list still holds only Festival.
TEST_F(MappingCommands, CreateFailures) {
  create("Festival");
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {{{"name", "  festival "}, {"trackList", tracks({{1, "Kick"}})}, {"channelPrefix", false}},
       "A mapping named '  festival ' already exists. Please choose a different name."},
      {{{"name", "a/b"}, {"trackList", tracks({{1, "Kick"}})}, {"channelPrefix", false}},
       "Mapping name contains invalid characters."},
      {{{"name", "Other"}, {"trackList", tracks({})}, {"channelPrefix", false}}, "At least one track must be named."},
      {{{"name", "Other"}, {"trackList", {"Kick"}}, {"channelPrefix", false}},
       "Track list must contain exactly 32 elements."},
      // The command layer rejects arguments before any check, in parameter order.
      {{{"trackList", tracks({{1, "Kick"}})}}, "invalid args `name` for command `create_track_mapping`: command create_track_mapping missing required key name"},
      {{{"name", "Other"}, {"trackList", tracks({{1, "Kick"}})}, {"channelPrefix", "yes"}},
       "invalid args `channelPrefix` for command `create_track_mapping`: invalid type: string \"yes\", expected a boolean"},
  };
  // The duplicate check ignores case and surrounding spaces, so '  festival ' matches 'Festival',
  // yet the error quotes the name exactly as sent.
  for (const auto& c : cases) EXPECT_EQ(error("create_track_mapping", c.args), c.expected) << c.args;
  EXPECT_EQ(call("get_track_mappings").second.size(), 1u);
}

// Updating Alpha must not move the selection, which stays on Beta because Beta was created last.
TEST_F(MappingCommands, UpdateKeepsIdentityAndSelection) {
  Json a = create("Alpha");
  Json b = create("Beta");
  LogCapture log;
  auto [ok, u] = call("update_track_mapping", {{"id", a["id"]},
                                               {"name", "ALPHA"},  // own name in other case is fine
                                               {"trackList", tracks({{2, " Vox "}})},
                                               {"channelPrefix", true}});
  ASSERT_TRUE(ok) << u;
  EXPECT_EQ(u["id"], a["id"]);
  EXPECT_EQ(u["name"], "ALPHA");
  // Track names are trimmed on update, so ' Vox ' in slot 2 is stored as 'Vox'.
  EXPECT_EQ(u["tracks"], (Json{{"2", "Vox"}}));
  EXPECT_EQ(u["created_at"], a["created_at"]);
  // Greater-or-equal allows both timestamps to fall in the same instant.
  EXPECT_GE(*parse_rfc3339(u["modified_at"].get<std::string>()), *parse_rfc3339(a["modified_at"].get<std::string>()));
  EXPECT_EQ(call("get_selected_mapping_id").second, b["id"]);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[INFO] mappings mapping_updated action=\"saved\" kind=\"update\" mapping_id=", 0), 0u);

  // Taking another mapping's name, in any case, is rejected.
  EXPECT_EQ(error("update_track_mapping",
                  {{"id", a["id"]}, {"name", "beta"}, {"trackList", tracks({{1, "K"}})}, {"channelPrefix", false}}),
            "A mapping named 'beta' already exists. Please choose a different name.");
  EXPECT_EQ(error("update_track_mapping",
                  {{"id", "nope"}, {"name", "Gamma"}, {"trackList", tracks({{1, "K"}})}, {"channelPrefix", false}}),
            "Mapping 'nope' not found");
  // With the same unknown id, a valid name gets the not-found text but an empty name gets the name
  // text, so the name is checked before the id is looked up.
  EXPECT_EQ(error("update_track_mapping",
                  {{"id", "nope"}, {"name", ""}, {"trackList", tracks({{1, "K"}})}, {"channelPrefix", false}}),
            "Mapping name is required.");
}

// Deletion checks the mapping count first and the id second. Deleting the selected mapping moves
// the selection to the one left.
TEST_F(MappingCommands, DeleteOrderAndSelection) {
  // With one mapping (or none) every delete answers the last-mapping text, before the id is looked up.
  EXPECT_EQ(error("delete_track_mapping", {{"id", "x"}}),
            "Cannot delete the last remaining mapping. Create another mapping first.");
  Json a = create("Alpha");
  EXPECT_EQ(error("delete_track_mapping", {{"id", "unknown"}}),
            "Cannot delete the last remaining mapping. Create another mapping first.");
  Json b = create("Beta");  // selected
  EXPECT_EQ(error("delete_track_mapping", {{"id", "unknown"}}), "Mapping 'unknown' not found");

  // Gives the mapping about to be deleted a stored mixer entry, so the test can show that delete
  // keeps it.
  modify_store(store(), [&](StoredData& d) { d.mixer_settings[b["id"]]["Kick"].muted = true; });
  LogCapture log;
  auto [ok, v] = call("delete_track_mapping", {{"id", b["id"]}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(call("get_selected_mapping_id").second, a["id"]);  // the one left
  EXPECT_EQ(load_store(store()).mixer_settings.count(b["id"]), 1u);  // mixer settings outlive it
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[INFO] mappings mapping_deleted action=\"deleted\" mapping_id=" +
                                                   b["id"].get<std::string>()}));

  // Deleting an unselected mapping leaves the selection alone.
  Json c = create("Gamma");
  // Creating Gamma selected Gamma, so Alpha is selected again before Gamma is deleted.
  call("set_selected_mapping", {{"id", a["id"]}});
  EXPECT_TRUE(call("delete_track_mapping", {{"id", c["id"]}}).first);
  EXPECT_EQ(call("get_selected_mapping_id").second, a["id"]);
}

// The id is not checked against stored mappings: an unknown id is stored and answered back, and
// null clears the selection. The null case logs an empty mapping_id.
TEST_F(MappingCommands, SetSelectedTakesAnyIdOrNull) {
  LogCapture log;
  EXPECT_EQ(call("set_selected_mapping", {{"id", "no-such-mapping"}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("get_selected_mapping_id").second, "no-such-mapping");
  EXPECT_TRUE(call("set_selected_mapping", {{"id", nullptr}}).first);
  EXPECT_EQ(call("get_selected_mapping_id").second, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] mappings mapping_selected action=\"selected\" mapping_id=no-such-mapping",
                             "[INFO] mappings mapping_selected action=\"selected\" mapping_id=",
                         }));
}

// Names are ordered by raw bytes, so uppercase 'Banana' comes before lowercase 'apple'. With no
// mappings the list is an empty array.
TEST_F(MappingCommands, ListIsByteOrdered) {
  EXPECT_EQ(call("get_track_mappings").second, Json::array());
  create("apple");
  create("Banana");
  Json list = call("get_track_mappings").second;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Banana");
  EXPECT_EQ(list[1]["name"], "apple");
}

// Pointing the config folder at a regular file makes every save fail, and the commands answer the
// operating system's error text unchanged.
TEST_F(MappingCommands, SaveFailureAnswersTheSystemText) {
  stores_test::write_text(dir.path() / "blocker", "x");
  stores_test::use_config_dir(dir.path() / "blocker");
  EXPECT_EQ(error("set_selected_mapping", {{"id", "a"}}), "File exists (os error 17)");
  EXPECT_EQ(error("create_track_mapping", {{"name", "A"}, {"trackList", tracks({{1, "K"}})}, {"channelPrefix", false}}),
            "File exists (os error 17)");
  // Readers never fail.
  EXPECT_EQ(call("get_track_mappings"), std::make_pair(true, Json::array()));
}
