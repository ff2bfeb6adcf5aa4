// Taking the earlier version's folders and track mappings over at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "build_config.h"
#include "lib/startup.h"
#include "settings/migration.h"
#include "settings/migration_orchestrator.h"
#include "settings/settings.h"
#include "support/child.h"
#include "track_mappings/harness.h"
#include "track_mappings/store.h"
#include "track_mappings/token.h"

using namespace stemcard;
using stores_test::LogCapture;
using stores_test::read_text;
using stores_test::TempDir;
using stores_test::write_text;
namespace fs = std::filesystem;

namespace {

using Ini = std::map<std::string, std::string>;

// The start logged exactly one line: `head` followed by a text that mentions `reason`.
void expect_one_warning(const std::vector<std::string>& lines, const std::string& head, const char* reason) {
  // ASSERT_EQ returns only from this helper, so a wrong line count stops the index below from
  // reading past the end while the calling test keeps running its own checks.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start position 0 can only match at the very beginning, so this is a prefix test on
  // the logged line.
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
}

// Each case pairs a settings text with the whole map parse_qsettings must return, keyed
// "group/key"; a key seen before any header is stored both bare and under "General/".
TEST(QSettingsReader, Table) {
  struct Case {
    const char* name;
    std::string text;
    Ini want;
  } cases[] = {
      {"empty", "", {}},
      {"key before any header counts twice", "input_directory = /a\n", {{"input_directory", "/a"}, {"General/input_directory", "/a"}}},
      {"group", "[General]\ninput_directory=/b\n", {{"General/input_directory", "/b"}}},
      {"CRLF and white space", "  [TrackMappings]  \r\n  last_selected \t=  x y  \r\n",
       {{"TrackMappings/last_selected", "x y"}}},
      {"split at the first =", "[G]\nk=a=b\n", {{"G/k", "a=b"}}},
      {"line without = ignored", "[G]\njunk\nk=v", {{"G/k", "v"}}},
      {"quotes kept, keys case-sensitive", "[G]\nK=\"v\"\nk=%41\n", {{"G/K", "\"v\""}, {"G/k", "%41"}}},
      {"no comment syntax", "[G]\n;c=1\n#d=2\n", {{"G/;c", "1"}, {"G/#d", "2"}}},
      {"later line replaces", "[G]\nk=1\nk=2\n", {{"G/k", "2"}}},
      {"escapes", "[G]\nk=a\\nb\\tc\\\\d\n", {{"G/k", "a\nb\tc\\d"}}},
      // The backslash pair is replaced last: two backslashes before n give one and a line feed.
      {"pair before n", "[G]\nk=x\\\\ny\n", {{"G/k", "x\\\ny"}}},
      {"[] hides what follows", "[G]\na=1\n[]\nb=2\n[H]\nc=3\n", {{"G/a", "1"}, {"H/c", "3"}}},
      {"unclosed header hides", "k0=0\n[G\nb=2\n", {{"k0", "0"}, {"General/k0", "0"}}},
      {"header of three characters", "[x]\nk=v\n", {{"x/k", "v"}}},
      {"empty value", "[General]\noutput_directory=\n", {{"General/output_directory", ""}}},
  };
  // Comparing whole maps makes any extra key a failure as well as any missing one.
  for (const auto& c : cases) EXPECT_EQ(parse_qsettings(c.text), c.want) << c.name;
}

// The earlier version's files under a home folder of our own, and a configuration folder.
class Migration : public ::testing::Test {
 public:
  // Both folders sit under the one temporary folder, so remove_all on dir.path() resets the
  // configuration and the earlier files together.
  fs::path config() const { return dir.path() / "config"; }
  fs::path home() const { return dir.path() / "home"; }
  // Only the configuration folder is made here; the earlier version's folders appear only when a
  // write helper runs, so a test that writes nothing starts with no earlier files at all.
  void SetUp() override { fs::create_directories(config()); }

  void write_settings_conf(const std::string& text) {
    fs::create_directories(earlier_settings_file(home()).parent_path());
    write_text(earlier_settings_file(home()), text);
  }
  // The mappings file always gets a [TrackMappings] group holding the token under mappings_v2;
  // last_selected is written only when given, so std::nullopt exercises the path with no stored
  // selection.
  void write_mappings_conf(const std::string& token, std::optional<std::string> last_selected = std::nullopt) {
    fs::create_directories(earlier_mappings_file(home()).parent_path());
    std::string text = "[TrackMappings]\nmappings_v2=" + token + "\n";
    if (last_selected) text += "last_selected=" + *last_selected + "\n";
    write_text(earlier_mappings_file(home()), text);
  }
  // Start-up is handed this fixture's home folder explicitly, so no test reads the real user's
  // earlier files.
  void start() { load_and_migrate_settings(config(), home()); }
  AppSettings settings() const { return load_settings(config()); }
  StoredData store() const { return load_store(MappingStore(config())); }
  // Only tests whether the store path exists; a store that exists but holds nothing still counts.
  bool store_exists() const { return fs::exists(MappingStore(config()).path()); }

  TempDir dir;
};

// One record keyed m-1 with an offset creation time and an unknown "extra" member; after migration
// 06:07:08.5+02:00 must come out as 04:07:08.500Z and "extra" must be ignored.
const char* kOneMapping = R"({"m-1":{"name":"Club","tracks":{"1":"Kick","6":"Vox"},"channel_prefix":true,
  "created_at":"2023-04-05T06:07:08.5+02:00","modified_at":"2023-04-06T00:00:00Z","extra":[1]}})";

TEST_F(Migration, FirstStartScenarios) {
  struct Case {
    const char* name;
    std::optional<std::string> settings_conf;
    bool mappings;
    std::optional<std::string> stored_input;  // already in settings.json
    std::optional<std::string> want_input, want_output;
  } cases[] = {
      {"no files", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
      {"folders only", "[General]\ninput_directory=/card\noutput_directory=/stems\n", false, std::nullopt, "/card", "/stems"},
      {"bare keys", "input_directory=/card\noutput_directory=/stems\n", false, std::nullopt, "/card", "/stems"},
      {"mappings only", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
      {"both", "[General]\ninput_directory=/card\noutput_directory=/stems\n", true, std::nullopt, "/card", "/stems"},
      {"a folder already set", "[General]\ninput_directory=/card\noutput_directory=/stems\n", false, "/mine", "/mine",
       "/stems"},
      {"an empty value", "[General]\noutput_directory=\n", false, std::nullopt, std::nullopt, ""},
      {"other group", "[Paths]\ninput_directory=/card\n", false, std::nullopt, std::nullopt, std::nullopt},
  };
  // SetUp runs once per TEST_F, not once per case, so each case wipes and recreates the folders
  // itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(config());
    if (c.settings_conf) write_settings_conf(*c.settings_conf);
    // The token is made with encrypt_token's default key; FailingMappingsDomainIsRetried passes
    // another key to produce one that does not decipher.
    if (c.mappings) write_mappings_conf(encrypt_token(kOneMapping), "m-1");
    // A settings.json holding only an input folder shows that an existing value wins: "a folder
    // already set" keeps /mine yet still takes /stems from the earlier file.
    if (c.stored_input) {
      AppSettings s;
      s.input_directory = c.stored_input;
      save_settings_file(config(), s);
    }
    start();
    AppSettings s = settings();
    EXPECT_EQ(s.input_directory, c.want_input);
    EXPECT_EQ(s.output_directory, c.want_output);
    // Every case, including "no files", must finish with the run marked complete and both domain
    // flags set.
    EXPECT_TRUE(s.migration_completed);
    EXPECT_EQ(s.migration_flags, (MigrationFlags{true, true}));
    // The store file is created only when there was an earlier mappings file to take over.
    EXPECT_EQ(store_exists(), c.mappings);
    if (c.mappings) {
      StoredData d = store();
      ASSERT_EQ(d.mappings.size(), 1u);
      const TrackMapping& m = d.mappings.at("m-1");
      EXPECT_EQ(m.name, "Club");
      EXPECT_EQ(m.tracks, (std::map<std::string, std::string>{{"1", "Kick"}, {"6", "Vox"}}));
      EXPECT_TRUE(m.channel_prefix);
      EXPECT_EQ(format_rfc3339(m.created_at), "2023-04-05T04:07:08.500Z");
      EXPECT_EQ(format_rfc3339(m.modified_at), "2023-04-06T00:00:00Z");
      // The selection comes from last_selected in the earlier mappings file.
      EXPECT_EQ(d.selected_id, "m-1");
    }
  }
}

TEST_F(Migration, SecondStartRewritesNothing) {
  write_settings_conf("[General]\ninput_directory=/card\n");
  write_mappings_conf(encrypt_token(kOneMapping), "m-1");
  start();
  // The user changes the folder and the selection; the earlier files must not bring them back.
  AppSettings mine = settings();
  mine.input_directory = "/mine";
  save_settings_file(config(), mine);
  modify_store(MappingStore(config()), [](StoredData& d) { d.selected_id = "other"; });
  std::string settings_bytes = read_text(settings_path(config()));
  std::string store_bytes = read_text(MappingStore(config()).path());
  struct stat before {};
  ASSERT_EQ(::stat(settings_path(config()).c_str(), &before), 0);
  ::usleep(20'000);
  start();
  struct stat after {};
  ASSERT_EQ(::stat(settings_path(config()).c_str(), &after), 0);
  EXPECT_EQ(read_text(settings_path(config())), settings_bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(MappingStore(config()).path()), store_bytes);
}

// A settings.json with migration_completed true and no migration_flags reads as both flags set
// (see ReaderRules), so neither domain runs again: the file stays byte for byte and no store is
// made.
TEST_F(Migration, DoneDomainsAreNotRepeated) {
  AppSettings old_release;  // a release that wrote only migration_completed
  old_release.migration_completed = true;
  write_text(settings_path(config()), app_settings_file_text(old_release));
  std::string before = read_text(settings_path(config()));
  write_settings_conf("[General]\ninput_directory=/card\n");
  write_mappings_conf(encrypt_token(kOneMapping), "m-1");
  start();
  EXPECT_EQ(read_text(settings_path(config())), before);
  EXPECT_FALSE(store_exists());
}

// The store already holds a user mapping and a record with id m-1; migration must replace only the
// m-1 record with the earlier one, keep the other, and leave the mixer settings stored for m-1.
TEST_F(Migration, StoredMappingsMergeAndSelectionFollows) {
  StoredData d;
  // new_track_mapping is given a list of 32 empty track names; the tracks are then overwritten so
  // the comparison below checks a known value.
  TrackMapping mine = new_track_mapping("Mine", TrackList(32, ""), false);
  mine.tracks = {{"1", "Bass"}};
  d.mappings[mine.id] = mine;
  TrackMapping same_id = mine;
  same_id.id = "m-1";
  same_id.name = "Old name";
  d.mappings["m-1"] = same_id;
  d.selected_id = mine.id;
  d.mixer_settings["m-1"]["Kick"].muted = true;
  save_store(MappingStore(config()), d);

  // last_selected names no mapping: it is taken all the same.
  write_mappings_conf(encrypt_token(kOneMapping), "gone");
  start();
  StoredData after = store();
  ASSERT_EQ(after.mappings.size(), 2u);
  EXPECT_EQ(after.mappings.at(mine.id), mine);
  EXPECT_EQ(after.mappings.at("m-1").name, "Club");
  EXPECT_EQ(after.selected_id, "gone");
  EXPECT_TRUE(after.mixer_settings.at("m-1").at("Kick").muted);

  // Without last_selected the stored selection stays.
  fs::remove(settings_path(config()));
  write_mappings_conf(encrypt_token(kOneMapping));
  start();
  EXPECT_EQ(store().selected_id, "gone");
}

// Record "a" has no name and "b" a null name, so both are dropped. With nothing left no store is
// written, yet the domain still counts as done and the usual INFO line is logged.
TEST_F(Migration, RecordsWithoutNameWriteNoStore) {
  write_mappings_conf(encrypt_token(R"({"a":{"tracks":{"1":"x"}},"b":{"name":null}})"), "a");
  LogCapture log;
  start();
  EXPECT_FALSE(store_exists());
  EXPECT_EQ(settings().migration_flags, (MigrationFlags{true, true}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[INFO] stemcard_lib::settings::migration_orchestrator Track mappings migrated from Python app."});
}

// Six earlier records convert to five because k6 has no name. `now` is the fallback for a time
// that is missing, null, unparseable or without an offset. A space in place of T is accepted, as
// are a lower-case t and z, and nine fraction digits are kept.
TEST_F(Migration, ConversionOfEarlierRecords) {
  UtcTime now = *parse_rfc3339("2026-01-02T03:04:05Z");
  auto entries = python_mappings_from_text(R"({
    "k1": {"name": "A"},
    "k2": {"name": "B", "tracks": null, "channel_prefix": null, "created_at": null, "modified_at": "2024-01-01 10:00:00+02:00"},
    "k3": {"name": "C", "created_at": "2024-01-01T10:00:00", "modified_at": "yesterday"},
    "k4": {"name": "D", "created_at": "0000-01-01T00:00:00Z", "modified_at": "9999-12-31t23:59:59.999999999z"},
    "k5": {"name": "E", "created_at": "0000-01-01T00:30:00+01:00", "modified_at": "9999-12-31T23:30:00-01:00"},
    "k6": {"channel_prefix": true}
  })");
  auto out = convert_python_mappings(entries, now);
  ASSERT_EQ(out.size(), 5u);
  std::map<std::string, TrackMapping> by_id;
  for (auto& m : out) by_id[m.id] = m;
  EXPECT_TRUE(by_id.at("k1").tracks.empty());
  EXPECT_FALSE(by_id.at("k1").channel_prefix);
  EXPECT_EQ(by_id.at("k1").created_at, now);
  EXPECT_EQ(by_id.at("k2").created_at, now);
  // 10:00:00 at +02:00 is 08:00:00 in UTC.
  EXPECT_EQ(format_rfc3339(by_id.at("k2").modified_at), "2024-01-01T08:00:00Z");
  EXPECT_EQ(by_id.at("k3").created_at, now);  // no offset
  EXPECT_EQ(by_id.at("k3").modified_at, now);
  EXPECT_EQ(format_rfc3339(by_id.at("k4").created_at), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(by_id.at("k4").modified_at), "9999-12-31T23:59:59.999999999Z");
  // In UTC these fall outside the years the date form can hold.
  EXPECT_EQ(by_id.at("k5").created_at, now);
  EXPECT_EQ(by_id.at("k5").modified_at, now);
  EXPECT_EQ(by_id.count("k6"), 0u);
}

// Each text must make python_mappings_from_text throw, and the message must contain the expected
// fragment: duplicate fields at either level, wrong member types, and a null track name are all
// refused rather than skipped.
TEST_F(Migration, MalformedEarlierRecordsAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([1])", "invalid type: sequence, expected a map"},
      {R"({"a":{"name":"A","name":"B"}})", "duplicate field `name`"},
      {R"({"a":{"name":"A"},"a":{"name":"B"}})", "duplicate field `a`"},
      {R"({"a":5})", "invalid type: integer `5`, expected struct PythonMapping"},
      {R"({"a":{"name":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"a":{"name":"A","tracks":{"1":null}}})", "invalid type: null, expected a string"},
      {R"({"a":{"name":"A","channel_prefix":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    try {
      python_mappings_from_text(c.text);
      // This line is reached only when no exception was thrown.
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

// Five ways to make the mappings domain fail. Each case runs start-up twice to show the failure is
// never recorded as done: both runs log the same WARN line, keep the mappings flag false and leave
// migration_completed false.
TEST_F(Migration, FailingMappingsDomainIsRetried) {
  struct Case {
    const char* name;
    std::function<void(Migration&)> arrange;
    const char* reason;  // part of the WARN line
  } cases[] = {
      {"token that does not decipher", [](Migration& t) { t.write_mappings_conf(encrypt_token(kOneMapping, derive_store_key("another-password-of-30-bytes!!", "another-salt-22-bytes!"))); },
       "HMAC verification failed — wrong key or corrupted data"},
      {"not a token", [](Migration& t) { t.write_mappings_conf("not base64!"); }, "Outer base64 decode failed: "},
      {"text that is not a JSON object", [](Migration& t) { t.write_mappings_conf(encrypt_token("[1,2]")); },
       "invalid type: sequence, expected a map"},
      {"duplicate keys", [](Migration& t) { t.write_mappings_conf(encrypt_token(R"({"a":{"name":"A","name":"B"}})")); },
       "duplicate field `name`"},
      {"a folder where the store is written",
       [](Migration& t) {
         t.write_mappings_conf(encrypt_token(kOneMapping));
         // A folder with a child at the store path makes writing the store fail after the earlier
         // file was read and decoded; the empty reason matches any message, because find("")
         // returns 0.
         fs::create_directories(MappingStore(t.config()).path() / "inside");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(config());
    write_settings_conf("[General]\ninput_directory=/card\n");
    c.arrange(*this);
    for (int run = 0; run < 2; ++run) {
      LogCapture log;
      start();
      expect_one_warning(log.lines(),
                         "[WARN] stemcard_lib::settings::migration_orchestrator Migration mappings domain failed "
                         "(non-fatal, will retry next launch): ",
                         c.reason);
      AppSettings s = settings();
      // The settings folder domain is applied and kept even though the mappings domain failed.
      EXPECT_EQ(s.input_directory, "/card");  // the folder domain still counts
      EXPECT_EQ(s.migration_flags, (MigrationFlags{true, false}));
      EXPECT_FALSE(s.migration_completed);
    }
  }
}

// If either earlier file cannot be read, start-up acts as though there were no source data: values
// from both files are dropped, both domains count as done and no store is written.
TEST_F(Migration, SourceReadFailureMarksBothDomainsDone) {
  struct Case {
    const char* name;
    std::function<void(Migration&)> arrange;
    const char* reason;
  } cases[] = {
      {"a folder where the first file is",
       [](Migration& t) {
         fs::remove(earlier_settings_file(t.home()));
         // A folder in place of the earlier settings file makes reading it fail with the OS error
         // text.
         fs::create_directories(earlier_settings_file(t.home()));
       },
       "Is a directory (os error 21)"},
      {"first file not UTF-8", [](Migration& t) { t.write_settings_conf("[General]\ninput_directory=/\xff\n"); },
       "valid UTF-8"},
      {"a FIFO where the second file is",
       [](Migration& t) {
         fs::remove(earlier_mappings_file(t.home()));
         // A FIFO in place of the mappings file must be refused as not a regular file; opening it
         // for reading would otherwise block start-up.
         ASSERT_EQ(::mkfifo(earlier_mappings_file(t.home()).c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(config());
    write_mappings_conf(encrypt_token(kOneMapping), "m-1");
    write_settings_conf("[General]\ninput_directory=/card\n");
    c.arrange(*this);
    LogCapture log;
    start();
    expect_one_warning(log.lines(),
                       "[WARN] stemcard_lib::settings::migration_orchestrator Settings migration source-read "
                       "failed (non-fatal, treating as no source data): ",
                       c.reason);
    AppSettings s = settings();
    EXPECT_EQ(s.input_directory, std::nullopt);  // the other file's values are dropped too
    EXPECT_EQ(s.migration_flags, (MigrationFlags{true, true}));
    EXPECT_TRUE(s.migration_completed);
    EXPECT_FALSE(store_exists());
  }
}

// With no home folder, start-up must skip the earlier settings rather than look for a relative
// .config path, which would resolve against the working folder.
TEST_F(Migration, NoHomeFolderReadsNothing) {
  // Earlier files relative to the working folder must never be read.
  fs::path cwd = fs::current_path();
  fs::create_directories(dir.path() / "cwd" / ".config" / "Stemcard");
  write_text(dir.path() / "cwd" / ".config" / "Stemcard" / "Stemcard.conf", "[General]\ninput_directory=/cwd\n");
  fs::current_path(dir.path() / "cwd");
  LogCapture log;
  load_and_migrate_settings(config(), std::nullopt);
  // The working folder is restored right after the call, so the checks below and later tests run
  // in the original one.
  fs::current_path(cwd);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[WARN] stemcard_lib::settings::migration Linux migration: home_dir() returned None; "
                             "skipping QSettings migration to avoid CWD-relative reads"});
  AppSettings s = settings();
  EXPECT_EQ(s.input_directory, std::nullopt);
  // Skipping counts as done, so both flags are set and later starts do not retry.
  EXPECT_EQ(s.migration_flags, (MigrationFlags{true, true}));
}

// A folder with a child at the settings.json path makes the final save fail; only the last log
// line is checked because migration may log before it.
TEST_F(Migration, UnwritableSettingsIsAWarning) {
  fs::create_directories(settings_path(config()) / "x");  // a folder where settings.json goes
  write_settings_conf("[General]\ninput_directory=/card\n");
  LogCapture log;
  start();
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[WARN] stemcard_lib Failed to persist post-migration settings (non-fatal): ", 0), 0u)
      << lines.back();
}

// The earlier version's files cost what they hold: only the keys the migration takes over are
// kept, and a long group name is not copied for every line under it.
TEST_F(Migration, EarlierFilesCostWhatTheyHold) {
  std::string many_keys;
  // Grows the text to at least 16 MiB (16u << 20) of distinct keys, none of which the migration
  // uses.
  for (int i = 0; many_keys.size() < (16u << 20); ++i) many_keys += fmt::format("k{}=v\n", i);
  std::string under_long_group = "[" + std::string(4u << 20, 'g') + "]\n";
  // Copying the 4 MiB group name for each of these 200,000 lines would need about 800,000 MiB, far
  // past the child's 256 MiB limit.
  for (int i = 0; i < 200'000; ++i) under_long_group += "a=\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"many keys", many_keys + "input_directory=/in\n"},
      {"many lines under a long group name", under_long_group + "[General]\ninput_directory=/in\n"},
  };
  for (const auto& c : cases) {
    write_settings_conf(c.text);
    // Only read_migration_sources runs, inside a child capped at 256 MiB and 30 s; an empty result
    // is reported as a time-out, and "none" stands for a missing input folder.
    auto got = stemcard::testing::answer_in_bounded_child(
        [&] { return read_migration_sources(home()).input_directory.value_or("none"); }, 256u << 20,
        std::chrono::seconds(30));
    if (!got) {
      ADD_FAILURE() << c.name << ": still reading after 30 s";
      continue;
    }
    EXPECT_EQ(*got, "/in") << c.name;
  }
}

// Start-up must not change the earlier files or leave anything beside them, such as a temporary or
// backup copy.
TEST_F(Migration, EarlierFilesAreOnlyRead) {
  write_settings_conf("[General]\ninput_directory=/card\n");
  write_mappings_conf(encrypt_token(kOneMapping), "m-1");
  std::string a = read_text(earlier_settings_file(home())), b = read_text(earlier_mappings_file(home()));
  start();
  EXPECT_EQ(read_text(earlier_settings_file(home())), a);
  EXPECT_EQ(read_text(earlier_mappings_file(home())), b);
  EXPECT_EQ(stemcard::testing::entries(earlier_settings_file(home()).parent_path()), std::vector<std::string>{"Stemcard.conf"});
  EXPECT_EQ(stemcard::testing::entries(earlier_mappings_file(home()).parent_path()), std::vector<std::string>{"Stemcard.conf"});
}

// A token made by another Fernet implementation with the configured key.
TEST_F(Migration, TokenFromPythonCryptography) {
  const char* script = R"(
import base64, sys
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
pw, salt, plain = sys.argv[1:4]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), iterations=100000).derive(pw.encode())
print(base64.b64encode(Fernet(base64.urlsafe_b64encode(key)).encrypt(plain.encode())).decode())
)";
  // The test is skipped, not failed, when python3 or its cryptography module is not installed.
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) GTEST_SKIP() << "python3-cryptography missing";
  fs::path py = dir.path() / "make_token.py";
  write_text(py, script);
  fs::path plain = dir.path() / "plain.json";
  // The JSON text is passed through $(cat ...) inside double quotes, because its own quotes would
  // break a single-quoted argument.
  std::string cmd = fmt::format("python3 '{}' '{}' '{}' \"$(cat '{}')\"", py.string(), build::kStorePassword,
                                build::kStoreSalt, plain.string());
  write_text(plain, kOneMapping);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string token;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) token.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  // This confirms the foreign token deciphers to the exact text before the test relies on it
  // during start-up.
  ASSERT_EQ(decrypt_token(token), kOneMapping);

  write_mappings_conf(token, "m-1");
  start();
  EXPECT_EQ(store().mappings.at("m-1").name, "Club");
  EXPECT_EQ(store().selected_id, "m-1");
}

}  // namespace
