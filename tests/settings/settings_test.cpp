/*
 * Checks how settings.json is written and read, how the get_settings and save_settings commands
 * use it, and the safe_file helpers under both. save_settings_file must produce one exact
 * pretty-printed text and leave no temporary behind. load_settings falls back to the full defaults
 * on any defect rather than keeping the fields that did parse. The commands run through call()
 * against a configuration folder set in SetUp, answering errors as text. Separate cases bound the
 * time and memory of every JSON reader and refuse anything at a file path that is not a regular
 * file of bounded size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/migration_orchestrator.h"
#include "settings/safe_file.h"
#include "settings/settings.h"
#include "support/child.h"
#include "track_mappings/store.h"
#include "track_mappings/harness.h"
#include "update_checker/reply.h"

using namespace stemcard;
using stores_test::call;
using stores_test::LogCapture;
using stores_test::read_text;
using stores_test::TempDir;
using stores_test::write_text;
namespace fs = std::filesystem;

namespace {

// Exact text for AppSettings{}: two-space indentation, no trailing line feed, and no
// migration_flags member while the flags are unset.
const char* kDefaultsText = R"({
  "input_directory": null,
  "output_directory": null,
  "theme": "dark",
  "selected_mapping_id": null,
  "reverse_source_dir": null,
  "reverse_output_dir": null,
  "reverse_sample_rate": null,
  "reverse_channel_layout": null,
  "reverse_session_label": null,
  "migration_completed": false
})";

AppSettings full() {
  AppSettings s;
  s.input_directory = "/media/card/X_LIVE";
  s.output_directory = "/home/u/Stems \"Live\" \\ \x01\t\xc3\xa4";
  s.theme = Theme::Light;
  s.selected_mapping_id = "0f0e0d0c-0000-4000-8000-000000000000";
  s.reverse_source_dir = "/src";
  s.reverse_output_dir = "/out";
  s.reverse_sample_rate = 48000;
  s.reverse_channel_layout = "16";
  s.reverse_session_label = "Friday";
  s.migration_completed = true;
  s.migration_flags = MigrationFlags{true, false};
  return s;
}

class SettingsFile : public ::testing::Test {
 protected:
  fs::path file() const { return settings_path(dir.path()); }
  // Entries beside the file, without the lock file that stays there by design.
  std::vector<std::string> files() const {
    auto all = stemcard::testing::entries(dir.path());
    // Only the lock file is dropped from the listing, so any temporary or aside copy still shows.
    std::erase(all, "settings.json.lock");
    return all;
  }
  TempDir dir;
};

}  // namespace

TEST_F(SettingsFile, WritesTheExactText) {
  save_settings_file(dir.path(), AppSettings{});
  EXPECT_EQ(read_text(file()), kDefaultsText);

  save_settings_file(dir.path(), full());
  EXPECT_EQ(read_text(file()), R"({
  "input_directory": "/media/card/X_LIVE",
  "output_directory": "/home/u/Stems \"Live\" \\ \u0001\t)" "\xc3\xa4" R"(",
  "theme": "light",
  "selected_mapping_id": "0f0e0d0c-0000-4000-8000-000000000000",
  "reverse_source_dir": "/src",
  "reverse_output_dir": "/out",
  "reverse_sample_rate": 48000,
  "reverse_channel_layout": "16",
  "reverse_session_label": "Friday",
  "migration_completed": true,
  "migration_flags": {
    "settings_dirs": true,
    "mappings": false
  }
})");
  // Reading back the written text must give the same record, flags included.
  EXPECT_EQ(load_settings(dir.path()), full());
  EXPECT_EQ(files(), (std::vector<std::string>{"settings.json"}));  // no temporary left
}

// Any defect anywhere yields the whole default record: "theme other text" also loses its valid
// input_directory. Unknown keys are skipped, but duplicate keys, values of the wrong type and
// texts that are not one UTF-8 object are not.
TEST_F(SettingsFile, ReaderRules) {
  AppSettings defaults;
  AppSettings with_input;
  with_input.input_directory = "/in";
  AppSettings both_flags;
  both_flags.migration_completed = true;
  both_flags.migration_flags = MigrationFlags{true, true};
  AppSettings empty_flags;
  empty_flags.migration_completed = true;
  empty_flags.migration_flags = MigrationFlags{};
  AppSettings rate;
  // 4294967295 is 2^32 − 1, the largest value a u32 sample rate can take; 4294967296 is one past
  // it.
  rate.reverse_sample_rate = 4294967295u;
  AppSettings reordered;
  reordered.theme = Theme::Light;
  reordered.output_directory = "/out";

  std::string twenty_keys;
  // Builds "k0":0 through "k19":19, each followed by a comma; the case that ends with "k7":1
  // repeats a key first seen seventeen keys earlier.
  for (int i = 0; i < 20; ++i) twenty_keys += fmt::format("\"k{}\":{},", i, i);

  struct Case {
    const char* label;
    std::string text;
    AppSettings expected;
  } cases[] = {
      {"empty object", "{}", defaults},
      {"unknown key skipped", R"({"input_directory":"/in","window":{"w":3}})", with_input},
      {"surrounding white space", " \n{\"input_directory\":\"/in\"}\n\n", with_input},
      {"other key order", R"({"theme":"light","output_directory":"/out"})", reordered},
      {"theme other text", R"({"input_directory":"/in","theme":"blue"})", defaults},
      {"theme null", R"({"input_directory":"/in","theme":null})", defaults},
      {"migration_completed null", R"({"input_directory":"/in","migration_completed":null})", defaults},
      {"duplicate key", R"({"input_directory":"/in","input_directory":"/in"})", defaults},
      {"duplicate key after many", "{" + twenty_keys + R"("input_directory":"/in","k7":1})", defaults},
      {"many keys", "{" + twenty_keys + R"("input_directory":"/in"})", with_input},
      {"rate too large", R"({"input_directory":"/in","reverse_sample_rate":4294967296})", defaults},
      {"rate negative", R"({"input_directory":"/in","reverse_sample_rate":-1})", defaults},
      {"rate fraction", R"({"input_directory":"/in","reverse_sample_rate":48000.0})", defaults},
      {"rate max", R"({"reverse_sample_rate":4294967295})", rate},
      {"text field number", R"({"input_directory":5})", defaults},
      {"flag member null", R"({"input_directory":"/in","migration_flags":{"mappings":null}})", defaults},
      {"not an object", R"(["/in"])", defaults},
      {"trailing garbage", R"({"input_directory":"/in"} x)", defaults},
      {"not utf-8", "{\"input_directory\":\"\xff\"}", defaults},
      {"completed without flags", R"({"migration_completed":true})", both_flags},
      {"completed with null flags", R"({"migration_completed":true,"migration_flags":null})", both_flags},
      {"completed with empty flags", R"({"migration_completed":true,"migration_flags":{"x":1}})", empty_flags},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no case's text leaks into the next.
    write_text(file(), c.text);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << c.label;
  }
}

// Every reader of a JSON file that another program may have written costs time and memory
// in step with its text: an object of many keys, each one checked against all the earlier
// ones, took minutes for a few megabytes; each level of nesting cost some eighty bytes.
TEST(JsonReaders, CostWhatTheTextHolds) {
  std::string keys;
  // 400,000 distinct keys, each holding an empty object; a reader comparing every key with all
  // earlier ones would make about 8·10^10 comparisons.
  for (int i = 0; i < 400'000; ++i) keys += fmt::format("\"k{}\":{{}},", i);
  // 8 MiB of opening brackets followed by as many closing ones, 16 MiB of text in all.
  const std::string deep = std::string(8u << 20, '[') + std::string(8u << 20, ']');
  TempDir dir;
  auto settings = [&](const std::string& t) {
    write_text(settings_path(dir.path()), t);
    // The theme name serves as a probe: "light" means the text was accepted, and "dark" that the
    // reader fell back to defaults.
    return std::string(theme_json_name(load_settings(dir.path()).theme));
  };
  auto store = [](const std::string& t) {
    try {
      return std::to_string(stored_data_from_text(t).mappings.size());
    } catch (const decode::DecodeError&) {
      return std::string("refused");
    }
  };
  auto earlier = [](const std::string& t) {
    try {
      // This reader keeps records without a name, so 400,000 empty objects plus "m" count 400,001;
      // dropping nameless records happens later, in conversion.
      return std::to_string(python_mappings_from_text(t).size());
    } catch (const decode::DecodeError&) {
      return std::string("refused");
    }
  };
  auto reply = [](const std::string& t) {
    try {
      return std::string(update::read_api_response(t).success ? "read" : "not read");
    } catch (const update::ReplyError&) {
      return std::string("refused");
    }
  };
  struct Case {
    const char* name;
    std::string text;
    std::function<std::string(const std::string&)> read;
    std::string expected;
  } cases[] = {
      {"settings file, many keys", "{" + keys + R"("theme":"light"})", settings, "light"},
      {"mapping store, many keys", "{" + keys + R"("mappings":{}})", store, "0"},
      {"earlier version's mappings, many keys", "{" + keys + R"("m":{"name":"A"}})", earlier, "400001"},
      {"update reply, many keys", "{" + keys + R"("success":true,"allVersions":[]})", reply, "read"},
      {"settings file, deep", R"({"theme":"light","x":)" + deep + "}", settings, "dark"},
      {"mapping store, deep", R"({"mappings":{},"x":)" + deep + "}", store, "refused"},
      {"earlier version's mappings, deep", R"({"m":{"name":"A","x":)" + deep + "}}", earlier, "refused"},
      {"update reply, deep", R"({"success":true,"allVersions":[],"x":)" + deep + "}", reply, "refused"},
  };
  for (const auto& c : cases) {
    // Each reader runs in a child limited to 256 MiB and 30 s; an empty result is reported as a
    // time-out.
    auto got = stemcard::testing::answer_in_bounded_child([&] { return c.read(c.text); }, 256u << 20,
                                                          std::chrono::seconds(30));
    if (!got) {
      ADD_FAILURE() << c.name << ": still reading after 30 s";
      continue;
    }
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST_F(SettingsFile, WriteFailureTextAndUnreadableCopy) {
  write_text(dir.path() / "blocker", "x");
  try {
    // The configuration folder path is a regular file, so the folder cannot be made and the exact
    // OS error text becomes the SettingsError message.
    save_settings_file(dir.path() / "blocker", AppSettings{});
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "File exists (os error 17)");
  }
  fs::remove(dir.path() / "blocker");

  // A file that reads as the defaults is kept aside before it is replaced.
  const std::string bad = R"({"input_directory":"/keep/me","theme":"blue"})";
  write_text(file(), bad);
  save_settings_file(dir.path(), AppSettings{});
  auto names = files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind("settings.json.unreadable-", 0), 0u);
  EXPECT_EQ(read_text(dir.path() / names[1]), bad);
  EXPECT_EQ(read_text(file()), kDefaultsText);
}

class SettingsCommands : public SettingsFile {
 protected:
  // Points the commands at this test's temporary folder before any call.
  void SetUp() override { stores_test::use_config_dir(dir.path()); }
};

TEST_F(SettingsCommands, GetAnswersDefaultsWithoutFlags) {
  auto [ok, v] = call("get_settings");
  ASSERT_TRUE(ok);
  // With no file present the answer is exactly the default text, without migration_flags.
  EXPECT_EQ(v.dump(2), kDefaultsText);
  save_settings_file(dir.path(), full());
  EXPECT_EQ(call("get_settings").second, app_settings_to_json(full()));
  // Answering get_settings must not create the mapping store.
  EXPECT_FALSE(fs::exists(dir.path() / "track_mappings.json"));
}

// Changes are logged in the order input folder, output folder, selected mapping, theme; the
// changed sample rate is not logged. A null or empty folder prints as nothing after old= or new=,
// and themes print as Dark and Light.
TEST_F(SettingsCommands, SaveLogsChangesInOrderThenWrites) {
  AppSettings old_s;
  old_s.output_directory = "/out";
  old_s.selected_mapping_id = "m1";
  save_settings_file(dir.path(), old_s);

  Json next = app_settings_to_json(AppSettings{});
  next["input_directory"] = "";
  next["theme"] = "light";
  next["selected_mapping_id"] = "m2";
  next["reverse_sample_rate"] = 44100;
  // With migration_completed absent from the record, it takes its default of false.
  next.erase("migration_completed");  // absent keys take their defaults
  LogCapture log;
  EXPECT_EQ(call("save_settings", {{"settings", next}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"([INFO] ui input_directory_changed action="folder_selected" kind="input" old= new=)",
                             R"([INFO] ui output_directory_changed action="folder_selected" kind="output" old=/out new=)",
                             R"([INFO] mappings selected_mapping_changed_via_settings action="selected_via_settings" old=m1 new=m2)",
                             R"([INFO] ui theme_changed action="theme_changed" old=Dark new=Light)",
                         }));
  AppSettings stored = load_settings(dir.path());
  EXPECT_EQ(stored.input_directory, "");
  EXPECT_EQ(stored.reverse_sample_rate, 44100u);
  EXPECT_EQ(stored.theme, Theme::Light);

  // The same record again logs nothing and still writes.
  fs::remove(file());
  save_settings_file(dir.path(), stored);
  LogCapture again;
  EXPECT_TRUE(call("save_settings", {{"settings", app_settings_to_json(stored)}}).first);
  EXPECT_TRUE(again.lines().empty());
  EXPECT_EQ(load_settings(dir.path()), stored);
}

// Unlike load_settings, which falls back to defaults, the save command refuses a bad record and
// answers a text naming the problem, prefixed with the argument and command names.
TEST_F(SettingsCommands, SaveRejectsUndecodableRecords) {
  auto with = [](const char* key, Json v) {
    Json s = app_settings_to_json(AppSettings{});
    s[key] = std::move(v);
    return Json{{"settings", s}};
  };
  const std::string prefix = "invalid args `settings` for command `save_settings`: ";
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {with("theme", "blue"), prefix + "unknown variant `blue`, expected `dark` or `light`"},
      {with("theme", nullptr), prefix + "invalid type: null, expected enum Theme"},
      {with("reverse_sample_rate", 48000.0), prefix + "invalid type: floating point `48000.0`, expected u32"},
      {with("reverse_sample_rate", -1), prefix + "invalid value: integer `-1`, expected u32"},
      {with("migration_completed", nullptr), prefix + "invalid type: null, expected a boolean"},
      {with("migration_flags", true), prefix + "invalid type: boolean `true`, expected struct MigrationFlags"},
      {with("input_directory", 1), prefix + "invalid type: integer `1`, expected a string"},
      {Json{{"settings", "dark"}}, prefix + "invalid type: string \"dark\", expected struct AppSettings"},
      {Json::object(), "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call("save_settings", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, c.expected);
  }
  // None of the refused calls wrote a settings file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsCommands, SaveFailureAnswersTheWriterText) {
  write_text(dir.path() / "blocker", "x");
  // The configuration folder lies below a regular file, so the write fails and the command answers
  // the writer's OS error text unchanged.
  stores_test::use_config_dir(dir.path() / "blocker" / "deeper");
  auto [ok, v] = call("save_settings", {{"settings", app_settings_to_json(AppSettings{})}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "File exists (os error 17)");
}

// What stands where a store or the settings file should be is read only when it is a
// regular file of bounded size: a FIFO would block start-up, a device could fill memory.
TEST_F(SettingsFile, OnlyRegularFilesAreRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"too large",
       [](const fs::path& p) {
         std::ofstream{p};
         // resize_file makes the file one byte over the 64 MiB limit without writing that much
         // data.
         fs::resize_file(p, safe_file::kMaxReadBytes + 1);  // sparse
       },
       "file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears a folder left by the previous case.
    fs::remove_all(file());
    c.make(file());
    auto r = safe_file::read_file(file());
    EXPECT_EQ(r.status, safe_file::ReadResult::Status::Failed);
    EXPECT_EQ(r.error_text(), c.reason);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(load_settings(dir.path()), AppSettings{});
    // MappingStore::from_file points the store at the same path, so both loaders meet the same
    // object and both fall back to empty defaults.
    EXPECT_EQ(load_store(MappingStore::from_file(file())), StoredData{});
    // Nothing that cannot be kept is replaced.
    EXPECT_THROW(save_settings_file(dir.path(), full()), SettingsError);
  }
  fs::remove_all(file());
}

// WriteThrough writes into the file the link points to and leaves the link in place; Replace puts
// a new regular file at the link's path and leaves the old target untouched.
TEST(SafeFile, AtomicWriteFollowsOrReplacesALink) {
  struct Case {
    safe_file::AtLink at_link;
    const char* target_after;
    bool still_a_link;
  } cases[] = {
      {safe_file::AtLink::WriteThrough, "new", true},
      {safe_file::AtLink::Replace, "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.still_a_link ? "write through" : "replace");
    TempDir dir;
    fs::path target = dir.path() / "target", link = dir.path() / "link";
    write_text(target, "old");
    fs::create_symlink(target, link);
    safe_file::write_file_atomic(link, "new", c.at_link);
    EXPECT_EQ(read_text(target), c.target_after);
    EXPECT_EQ(read_text(link), "new");
    EXPECT_EQ(fs::is_symlink(link), c.still_a_link);
  }
}
