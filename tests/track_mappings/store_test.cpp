/*
 * Checks the encrypted mapping store on disk. load_store reads a missing, undecryptable or
 * malformed file as empty data. save_store writes one line of encrypted JSON through a temporary
 * file that leaves no trace and that keeps the old file when the write fails; a file that cannot
 * be read is set aside under an "unreadable-" name before it is first replaced, links are written
 * through, and permissions are kept. modify_store runs a change as read, edit and save, drops the
 * change if the edit throws, and does not lose concurrent changes. Decoder error texts and dates
 * across all four-digit years are pinned too.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include "track_mappings/harness.h"
#include "track_mappings/store.h"

using namespace stemcard;
using stores_test::read_text;
using stores_test::TempDir;
using stores_test::write_text;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh TempDir. SetUp selects the test key before any token is made, so
// encrypt_token without a key argument, as in write_plain, writes what load_store decrypts.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_test::use_test_store_key();
  }
  // Every call builds a MappingStore on the same folder; tests share state only through the files
  // there.
  MappingStore store() const { return MappingStore(dir.path()); }
  // Encrypts the given JSON with the default key, so a case tests decoding rather than decryption.
  void write_plain(std::string_view json) const { write_text(store().path(), encrypt_token(json)); }
  // Entries beside the file, without the lock file that stays there by design.
  std::vector<std::string> files() const {
    auto all = stemcard::testing::entries(dir.path());
    std::erase(all, "track_mappings.json.lock");
    return all;
  }

  TempDir dir;
};

// 32 slots with names at index 0 and 4 and the channel prefix on; new_track_mapping supplies the
// id and times.
TrackMapping mapping(const std::string& name) {
  TrackList l(32);
  l[0] = "Kick";
  l[4] = "Vox";
  return new_track_mapping(name, l, true);
}

// One valid mapping whose modified_at carries a .5 fraction and a +01:00 offset, to test time zone
// conversion; slot keys are strings such as "1".
const char* kMapping =
    R"({"id":"m1","name":"Show","tracks":{"1":"Kick"},"channel_prefix":false,"created_at":"2024-01-02T03:04:05Z","modified_at":"2024-01-02T03:04:05.5+01:00"})";

}  // namespace

TEST_F(Store, MissingFileIsEmpty) {
  EXPECT_EQ(load_store(store()), StoredData{});
  EXPECT_TRUE(list_mappings_sorted(store()).empty());
  EXPECT_EQ(load_selected_mapping_id(store()), std::nullopt);
}

TEST_F(Store, UnreadableFilesReadAsEmpty) {
  std::string no_created = kMapping;
  // Removes the created_at pair together with its trailing comma, so the JSON stays valid and only
  // that required field is missing.
  no_created.replace(no_created.find(R"("created_at")"), std::string(R"("created_at":"2024-01-02T03:04:05Z",)").size(), "");
  struct Case {
    std::string label, bytes;
  } cases[] = {
      {"line break", "\n"},
      {"plain json", R"({"mappings":{},"selected_id":"x","mixer_settings":{}})"},
      {"other password", encrypt_token(R"({"mappings":{},"selected_id":"x"})",
                                       derive_store_key("another-password", "stemcard-test-salt"))},
      {"mapping without created_at", encrypt_token(R"({"mappings":{"m1":)" + no_created + R"(},"selected_id":"m1"})")},
      {"no mappings key", encrypt_token(R"({"selected_id":"m1","mixer_settings":{}})")},
      {"duplicate key", encrypt_token(R"({"mappings":{},"selected_id":"a","selected_id":"b"})")},
      {"trailing data", encrypt_token(R"({"mappings":{},"selected_id":"a"} x)")},
      {"mixer_settings null", encrypt_token(R"({"mappings":{},"selected_id":"a","mixer_settings":null})")},
      {"bad mixer type", encrypt_token(R"({"mappings":{},"mixer_settings":{"m":{"Kick":{"muted":1}}}})")},
      {"not utf-8", "\xff\xfe"},
      {"root array", encrypt_token(R"([{}])")},
      {"mapping as array", encrypt_token(R"({"mappings":{"m1":["m1"]}})")},
      {"duplicate mapping id", encrypt_token(std::string(R"({"mappings":{"m1":)") + kMapping + R"(,"m1":)" + kMapping + "}}")},
      {"duplicate slot", encrypt_token(R"({"mappings":{"m1":{"id":"m1","name":"n","tracks":{"1":"a","1":"b"},"channel_prefix":false,"created_at":"2024-01-02T03:04:05Z","modified_at":"2024-01-02T03:04:05Z"}}})")},
      {"slot not text", encrypt_token(R"({"mappings":{"m1":{"id":"m1","name":"n","tracks":{"1":1},"channel_prefix":false,"created_at":"2024-01-02T03:04:05Z","modified_at":"2024-01-02T03:04:05Z"}}})")},
      {"bad date", encrypt_token(R"({"mappings":{"m1":{"id":"m1","name":"n","tracks":{},"channel_prefix":false,"created_at":"yesterday","modified_at":"2024-01-02T03:04:05Z"}}})")},
      {"duplicate inside a skipped key", encrypt_token(R"({"mappings":{},"extra":{"a":[{"b":1,"b":2}]}})")},
      {"volume as text", encrypt_token(R"({"mappings":{},"mixer_settings":{"m":{"Kick":{"volume_db":"0"}}}})")},
  };
  // Every case must load as empty StoredData instead of throwing: bad bytes, a wrong key, a shape
  // error at any depth, and the rest. The same file is overwritten each round.
  for (const auto& c : cases) {
    write_text(store().path(), c.bytes);
    EXPECT_EQ(load_store(store()), StoredData{}) << c.label;
  }
}

TEST_F(Store, OptionalKeysAndMixerDefaults) {
  // Unknown keys such as "extra" and "more" are skipped whatever they hold. An absent selected_id
  // gives nullopt, and an absent mixer_settings gives an empty map.
  write_plain(std::string(R"({"extra":[1,{"deep":[null]}],"mappings":{"m1":)") + kMapping + R"(},"more":{"x":"y"}})");
  StoredData d = load_store(store());
  ASSERT_EQ(d.mappings.size(), 1u);
  EXPECT_EQ(d.selected_id, std::nullopt);
  EXPECT_TRUE(d.mixer_settings.empty());
  EXPECT_EQ(d.mappings.at("m1"), track_mapping_from_json(Json::parse(kMapping)));
  // Offsets are read into UTC.
  EXPECT_EQ(format_rfc3339(d.mappings.at("m1").modified_at), "2024-01-02T02:04:05.500Z");

  // Missing mixer fields take defaults: Kick gets volume 0, pan 0, muted from the file, and is not
  // soloed. The integer -3 is accepted where a float is expected, and a null selected_id reads as
  // none.
  write_plain(R"({"mappings":{},"selected_id":null,"mixer_settings":{"m1":{"Kick":{"muted":true},"Snare":{"volume_db":-3,"pan":0.25}}}})");
  d = load_store(store());
  EXPECT_EQ(d.mixer_settings.at("m1").at("Kick"), (TrackMixerSettings{0.0, 0.0, true, false}));
  EXPECT_EQ(d.mixer_settings.at("m1").at("Snare"), (TrackMixerSettings{-3.0, 0.25, false, false}));
}

TEST_F(Store, SaveWritesTheLayeredFormatAndReadsBack) {
  StoredData d;
  TrackMapping a = mapping("Show");
  d.mappings[a.id] = a;
  d.selected_id = a.id;
  // Mixer settings for a mapping id absent from mappings are still written and read back.
  d.mixer_settings["gone-mapping"]["Kick"] = {-6.5, -0.1, false, true};
  save_store(store(), d);

  std::string file = read_text(store().path());
  // The saved token is a single line with no trailing newline.
  EXPECT_EQ(file.find('\n'), std::string::npos);
  std::string plain = decrypt_token(file);
  EXPECT_EQ(plain, dump_json(stored_data_to_json(d)));
  // The plain text starts with the mappings key, followed by selected_id and then mixer_settings.
  // Mixer fields keep the order volume_db, pan, muted, soloed.
  EXPECT_EQ(plain.rfind(R"({"mappings":{")", 0), 0u);
  EXPECT_NE(plain.find(R"(,"selected_id":")" + a.id + R"(","mixer_settings":{"gone-mapping":{"Kick":{"volume_db":-6.5,"pan":-0.1,"muted":false,"soloed":true}}}})"),
            std::string::npos);
  EXPECT_EQ(load_store(store()), d);

  save_store(store(), d);
  EXPECT_NE(read_text(store().path()), file);  // new vector and time
  EXPECT_EQ(load_store(store()), d);
  EXPECT_EQ(files(), (std::vector<std::string>{"track_mappings.json"}));  // no temporary left
}

TEST_F(Store, ListIsSortedByteWise) {
  StoredData d;
  for (const char* n : {"b", "apple", "B", "Zebra"}) {
    TrackMapping m = mapping(n);
    d.mappings[m.id] = m;
  }
  save_store(store(), d);
  std::vector<std::string> names;
  for (const auto& m : list_mappings_sorted(store())) names.push_back(m.name);
  // Names sort by bytes, not case-folded text: 'B' (0x42) and 'Z' (0x5A) come before 'a' (0x61),
  // so "B" < "Zebra" < "apple" < "b".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Zebra", "apple", "b"}));
}

TEST_F(Store, SaveCreatesMissingFolders) {
  // Both missing folder levels are created by the save.
  MappingStore nested(dir.path() / "a" / "b");
  save_store(nested, StoredData{});
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "track_mappings.json"));
}

TEST_F(Store, SaveFailureAnswersTheSystemText) {
  write_text(dir.path() / "file", "x");
  try {
    // The store folder would sit below a regular file, so creating it fails with EEXIST (17).
    // StoreError's text is the system message followed by "(os error N)".
    save_store(MappingStore(dir.path() / "file" / "sub"), StoredData{});
    FAIL() << "saved under a file";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "File exists (os error 17)");
  }
}

TEST_F(Store, FailedWriteKeepsTheOldFile) {
  StoredData d;
  d.selected_id = "old";
  save_store(store(), d);
  std::string before = read_text(store().path());
  // A file-size limit makes the write fail part-way, as a full disk would (root included).
  d.selected_id = std::string(4096, 'n');
  // Ignoring SIGXFSZ turns the over-limit write into an EFBIG error (27) instead of a signal that
  // would end the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string error;
  try {
    save_store(store(), d);
  } catch (const StoreError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "File too large (os error 27)");
  // The store keeps its old bytes and the half-written temporary is gone.
  EXPECT_EQ(read_text(store().path()), before);
  EXPECT_EQ(files(), (std::vector<std::string>{"track_mappings.json"}));
}

TEST_F(Store, UnreadableFileIsSetAsideBeforeReplacement) {
  std::string old_token = encrypt_token(R"({"mappings":{},"selected_id":"precious"})",
                                        derive_store_key("old-password", "stemcard-test-salt"));
  write_text(store().path(), old_token);
  // A token made under another key loads as empty, like any unreadable file.
  StoredData d = load_store(store());
  EXPECT_EQ(d, StoredData{});
  d.selected_id = "new";
  // The first save moves the undecryptable file aside.
  save_store(store(), d);
  save_store(store(), d);  // the file is readable now: no second copy

  auto names = files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "track_mappings.json");
  // The set-aside name starts with the store name and ".unreadable-", and the file holds the old
  // token byte for byte.
  EXPECT_EQ(names[1].rfind("track_mappings.json.unreadable-", 0), 0u) << names[1];
  EXPECT_EQ(read_text(dir.path() / names[1]), old_token);
  EXPECT_EQ(load_selected_mapping_id(store()), "new");
}

TEST_F(Store, EmptyFileIsReplacedWithoutACopy) {
  // Whitespace-only content has nothing worth keeping, so it is overwritten without a set-aside
  // copy.
  write_text(store().path(), "  \n");
  save_store(store(), StoredData{});
  EXPECT_EQ(files(), (std::vector<std::string>{"track_mappings.json"}));
}

TEST_F(Store, NonFiniteMixerValueIsRefused) {
  StoredData d;
  d.selected_id = "kept";
  save_store(store(), d);
  std::string before = read_text(store().path());
  // Infinity has no JSON form; save_store refuses it with StoreError before the file on disk
  // changes.
  d.mixer_settings["m"]["Kick"].volume_db = std::numeric_limits<double>::infinity();
  EXPECT_THROW(save_store(store(), d), StoreError);
  EXPECT_EQ(read_text(store().path()), before);
}

TEST_F(Store, ModifyStoreAbandonsOnThrow) {
  // The edit made before the throw is dropped, the exception reaches the caller, and no file is
  // created.
  EXPECT_THROW(modify_store(store(), [](StoredData& d) {
                 d.selected_id = "x";
                 throw std::runtime_error("check failed");
               }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(store().path()));
  // modify_store returns the callback's result, here 7, after saving.
  EXPECT_EQ(modify_store(store(), [](StoredData& d) { d.selected_id = "y"; return 7; }), 7);
  EXPECT_EQ(load_selected_mapping_id(store()), "y");
}

TEST_F(Store, ConcurrentChangesAreNotLost) {
  // The mixer saves from workers while mapping commands run on the main thread.
  std::vector<std::thread> threads;
  // 8 threads × 5 changes add 40 distinct mixer keys. If one change landed between another's read
  // and save it would be overwritten, and the count would fall below 40.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        modify_store(store(), [&](StoredData& d) { d.mixer_settings[fmt::format("m{}-{}", t, i)]["Kick"].muted = true; });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_store(store()).mixer_settings.size(), 40u);
}

TEST(MixerJson, ReaderAndWriter) {
  // Fields are written in the order volume_db, pan, muted, soloed; -1.0 keeps its decimal point.
  MixerSettingsMap m{{"Kick", {1.5, -1.0, true, false}}};
  Json j = serialize_mixer_settings_map(m);
  EXPECT_EQ(dump_json(j), R"({"Kick":{"volume_db":1.5,"pan":-1.0,"muted":true,"soloed":false}})");
  EXPECT_EQ(mixer_settings_map_from_json(j), m);
  // The reader demands an object, and a number for pan, and throws DecodeError otherwise.
  EXPECT_THROW(mixer_settings_map_from_json(Json::array()), decode::DecodeError);
  EXPECT_THROW(mixer_settings_map_from_json(Json::parse(R"({"Kick":{"pan":"left"}})")), decode::DecodeError);
}

TEST(StoreJson, ReaderNamesTheFault) {
  // Returns the DecodeError text, or "<read>" when the text decodes.
  auto err = [](std::string_view text) {
    try {
      stored_data_from_text(text);
    } catch (const decode::DecodeError& e) {
      return std::string(e.what());
    }
    return std::string("<read>");
  };
  const std::string m = kMapping;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"mappings":{}})", "<read>"},
      {R"({"selected_id":null})", "missing field `mappings`"},
      {R"({"mappings":{},"x":{"a":[{"b":1,"b":2}]}})", "duplicate field `b`"},
      {R"({"mappings":{},"mappings":{}})", "duplicate field `mappings`"},
      {R"({"mappings":{"m1":)" + m + R"(,"m1":)" + m + "}}", "duplicate field `m1`"},
      {R"({"mappings":{"m1":{"id":"m1"}}})", "missing field `name`"},
      {R"({"mappings":{},"selected_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mappings":[]})", "invalid type: sequence, expected a map"},
      {R"({"mappings":{},"mixer_settings":{"m":{"Kick":{"pan":true}}}})", "invalid type: boolean `true`, expected f64"},
      {R"({"mappings":{},"mixer_settings":{"m":{"Kick":{"muted":0}}}})", "invalid type: integer `0`, expected a boolean"},
      {"[]", "invalid type: sequence, expected struct StoredData"},
  };
  // Duplicate keys are caught at any depth, even under keys the reader otherwise ignores; type
  // errors name both the value found and the type expected.
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.expected) << c.text;
  // Trailing text after the object is a parse error; only the "parse error" part of its text is
  // pinned.
  EXPECT_NE(err(R"({"mappings":{}} x)").find("parse error"), std::string::npos);
}

TEST_F(Store, WritesThroughLinksAndKeepsPermissions) {
  fs::create_directory(dir.path() / "real");
  MappingStore real(dir.path() / "real");
  save_store(real, StoredData{});
  fs::permissions(real.path(), fs::perms::owner_read | fs::perms::owner_write);
  // The store file is a relative symlink to the real store's file. The save must change the
  // target's content and leave the link in place.
  fs::create_symlink(fs::path("real") / kStoreFileName, store().path());
  StoredData d;
  d.selected_id = "through-link";
  save_store(store(), d);
  EXPECT_TRUE(fs::is_symlink(store().path()));
  EXPECT_EQ(load_selected_mapping_id(real), "through-link");
  // The target keeps its owner-only read/write mode (0600) after the save.
  EXPECT_EQ(fs::status(real.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // from_file builds a store from the file path itself and reads the same value.
  EXPECT_EQ(load_selected_mapping_id(MappingStore::from_file(real.path())), "through-link");
}

// Every year the date form allows reads and is written back unchanged, also past the
// range of a 64-bit nanosecond count (1677 to 2262).
TEST_F(Store, DatesOfEveryYearRoundTrip) {
  // The values with fractions in 1677 and 2262 lie one nanosecond beyond a signed 64-bit
  // nanosecond count from 1970. 0000 and 9999 are the ends of the four-digit year.
  for (const char* date : {"0000-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z", "1677-09-20T23:59:59Z",
                           "2262-04-11T23:47:16.854775808Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    // Doubled braces are literal braces in fmt; the same date fills both created_at and
    // modified_at.
    write_plain(fmt::format(R"({{"mappings":{{"m1":{{"id":"m1","name":"Show","tracks":{{}},"channel_prefix":false,)"
                            R"("created_at":"{0}","modified_at":"{0}"}}}}}})",
                            date));
    StoredData d = load_store(store());
    ASSERT_EQ(d.mappings.size(), 1u) << date;
    EXPECT_EQ(format_rfc3339(d.mappings.at("m1").created_at), date);
    save_store(store(), d);
    // After the save, both dates must appear exactly as they were read, fraction digits included.
    EXPECT_NE(decrypt_token(read_text(store().path())).find(fmt::format(R"("created_at":"{0}","modified_at":"{0}")", date)),
              std::string::npos)
        << date;
  }
}
