/*
 * Checks the track-mapping rules and helpers: name and track-list validation with its fixed order
 * of checks, name uniqueness among stored mappings, and conversion between the 32-slot TrackList
 * and a mapping's string-keyed track map. It also covers output numbering of named tracks,
 * creation of new mappings with random version-4 ids, and byte-wise stable sorting. RFC 3339 tests
 * pin how few fraction digits are written and which offsets and forms are read. The JSON tests fix
 * the key order and show that missing or mistyped keys throw while unknown keys are ignored.
 */
#include <gtest/gtest.h>

#include <regex>

#include "commands/decode.h"
#include "track_mappings/mapping.h"

using namespace stemcard;

namespace {

// Slot numbers are 1-based and must lie in 1..size; unnamed slots stay empty.
TrackList slots(std::initializer_list<std::pair<int, std::string>> named, std::size_t size = 32) {
  TrackList l(size);
  for (const auto& [slot, name] : named) l[static_cast<std::size_t>(slot - 1)] = name;
  return l;
}

// A passing validation shows as "<ok>" so it can sit beside error texts.
std::string msg(std::string_view name, const TrackList& list) {
  return validate_track_mapping(name, list).value_or("<ok>");
}

}  // namespace

TEST(Validation, ChecksInOrder) {
  const TrackList kick = slots({{1, "Kick"}});
  const std::string a100(100, 'a');
  std::string umlaut100;
  // 100 two-byte characters, 200 bytes in all, still pass: the length limit counts characters, not
  // bytes.
  for (int i = 0; i < 100; ++i) umlaut100 += "\xC3\xA4";  // ä
  // The first failing check wins, in this order: name required after trimming, name length,
  // characters in the name, 32 slots, at least one named track, track length after trimming,
  // duplicates. Duplicates are found by lower-casing and list the later spellings as written.
  struct Case {
    std::string name;
    TrackList list;
    std::string expected;
  } cases[] = {
      {"   ", kick, "Mapping name is required."},
      {"", TrackList(3), "Mapping name is required."},
      {" \t" + a100 + "  ", kick, "<ok>"},
      {a100 + "a", kick, "Mapping name must be 100 characters or less."},
      {a100 + "/", kick, "Mapping name must be 100 characters or less."},  // length before characters
      {umlaut100, kick, "<ok>"},
      {"Live/Show", kick, "Mapping name contains invalid characters."},
      {"a\"b", kick, "Mapping name contains invalid characters."},
      {"a|b", kick, "Mapping name contains invalid characters."},
      {"a\\b", kick, "Mapping name contains invalid characters."},
      {"Live\tShow", kick, "<ok>"},
      {"Bad:name", TrackList(31), "Mapping name contains invalid characters."},  // name first
      {"Show", TrackList(31, "x"), "Track list must contain exactly 32 elements."},
      {"Show", TrackList(33, "x"), "Track list must contain exactly 32 elements."},
      {"Show", TrackList(32), "At least one track must be named."},
      {"Show", TrackList(32, std::string(60, ' ')), "At least one track must be named."},
      {"Show", slots({{1, "Kick"}, {2, "kick"}, {9, std::string(51, 'x')}}), "Track 9 name must be 50 characters or less."},
      {"Show", slots({{3, "  " + std::string(50, 'x') + "  "}}), "<ok>"},
      {"Show", slots({{1, " Kick "}, {3, "kick"}}), "Duplicate track names found: kick. Each track must have a unique name."},
      {"Show", slots({{1, "Kick"}, {2, "kick"}, {5, "KICK"}, {7, "Snare"}, {8, "snare"}}),
       "Duplicate track names found: kick, KICK, snare. Each track must have a unique name."},
      // Lower-casing, not case folding: sharp s and "ss" differ.
      {"Show", slots({{1, "Stra\xC3\x9F" "e"}, {2, "STRASSE"}}), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(c.name, c.list), c.expected) << "name: " << c.name;
}

TEST(Validation, NameUniqueness) {
  std::map<std::string, TrackMapping> stored;
  TrackMapping a;
  a.id = "id-a";
  a.name = "Festival";
  TrackMapping b;
  b.id = "id-b";
  b.name = " Club";
  stored[a.id] = a;
  stored[b.id] = b;
  const std::string taken = "A mapping named '  FESTIVAL ' already exists. Please choose a different name.";
  // The candidate is trimmed and compared ignoring case, but the message quotes it unchanged.
  EXPECT_EQ(check_mapping_name_unique(stored, "  FESTIVAL "), taken);
  // The mapping's own id is passed to exclude it, so renaming a mapping to its own name is
  // allowed.
  EXPECT_EQ(check_mapping_name_unique(stored, "festival", std::string_view("id-a")), std::nullopt);
  EXPECT_TRUE(check_mapping_name_unique(stored, "festival", std::string_view("id-b")).has_value());
  // A stored name with a leading space does not block the same name without it.
  EXPECT_EQ(check_mapping_name_unique(stored, "Club"), std::nullopt);
}

TEST(TrackList, SetTracksTrimsAndSkipsBlanks) {
  TrackMapping m;
  m.tracks["7"] = "old";
  auto t = UtcTime{std::chrono::sys_seconds{std::chrono::seconds{1000}}};
  // The old track map is replaced as a whole, so key "7" disappears. Names are trimmed, and slot
  // 4, blank after trimming, is left out.
  set_mapping_tracks(m, slots({{2, "  Kick  "}, {4, "   "}}), t);
  EXPECT_EQ(m.tracks, (std::map<std::string, std::string>{{"2", "Kick"}}));
  EXPECT_EQ(m.modified_at, t);
}

TEST(TrackList, OutputNumbersFollowNamedTracks) {
  // Output numbers count named slots in slot order: slots 3, 4 and 20 get 1, 2 and 3, and unnamed
  // slots get none. The prefix pads to two digits, so 3 gives "03-".
  TrackList l = slots({{3, "Kick"}, {4, "Snare"}, {20, "Vox"}});
  auto n = output_numbers(l);
  EXPECT_EQ(named_track_count(l), 3u);
  EXPECT_EQ(n[2], 1u);
  EXPECT_EQ(n[3], 2u);
  EXPECT_EQ(n[19], 3u);
  EXPECT_FALSE(n[0].has_value());
  EXPECT_EQ(output_number_prefix(*n[19]), "03-");
  EXPECT_EQ(output_number_prefix(12), "12-");
  EXPECT_EQ(output_number_prefix(123), "123-");
}

TEST(TrackList, FromMappingIgnoresOtherKeys) {
  TrackMapping m;
  // Only keys that read as numbers 1 to 32 fill slots. "33", "0" and "abc" are ignored.
  m.tracks = {{"1", "Kick"}, {"32", "Click"}, {"33", "x"}, {"0", "y"}, {"abc", "z"}, {"07", "Tom"}};
  TrackList l = to_track_list(m);
  ASSERT_EQ(l.size(), 32u);
  EXPECT_EQ(l[0], "Kick");
  EXPECT_EQ(l[31], "Click");
  EXPECT_EQ(l[6], "Tom");  // "07" reads as 7
  EXPECT_EQ(named_track_count(l), 3u);
}

TEST(Mapping, NewMappingHasV4IdAndDates) {
  auto now = UtcTime{std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}}};
  TrackMapping m = new_track_mapping(" Show ", slots({{1, "Kick"}}), true, now);
  EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(m.name, " Show ");
  EXPECT_TRUE(m.channel_prefix);
  EXPECT_EQ(m.created_at, now);
  EXPECT_EQ(m.modified_at, now);
  EXPECT_NE(new_track_mapping("x", slots({{1, "a"}}), false).id, m.id);
}

TEST(Mapping, SortIsByteWiseAndStable) {
  std::vector<TrackMapping> l;
  // Byte order puts every upper-case name before lower case. The two "a" entries, with ids 2 and
  // 6, keep their input order.
  for (const char* n : {"b", "B", "a", "A", "apple", "Zebra", "a"}) {
    TrackMapping m;
    m.name = n;
    m.id = std::to_string(l.size());
    l.push_back(m);
  }
  sort_mappings_by_name(l);
  std::vector<std::string> names, ids;
  for (const auto& m : l) names.push_back(m.name), ids.push_back(m.id);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Zebra", "a", "a", "apple", "b"}));
  EXPECT_EQ(ids[3], "2");  // equal names keep their order
  EXPECT_EQ(ids[4], "6");
}

TEST(Rfc3339, FormatsWithFewestFractionDigits) {
  using namespace std::chrono;
  sys_time<nanoseconds> base = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30};
  // Fractions are written with 0, 3, 6 or 9 digits, whichever is fewest without losing precision,
  // so 120 ms shows as ".120".
  EXPECT_EQ(format_rfc3339(base), "2024-05-01T10:20:30Z");
  EXPECT_EQ(format_rfc3339(base + milliseconds{120}), "2024-05-01T10:20:30.120Z");
  EXPECT_EQ(format_rfc3339(base + microseconds{1}), "2024-05-01T10:20:30.000001Z");
  EXPECT_EQ(format_rfc3339(base + nanoseconds{5}), "2024-05-01T10:20:30.000000005Z");
}

TEST(Rfc3339, ParsesOffsetsToUtc) {
  using namespace std::chrono;
  sys_time<nanoseconds> expect = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{20} + seconds{30};
  // An offset is required and is subtracted to reach UTC. Lower-case "t" and "z" are accepted, and
  // so is a space as separator. A dot must be followed by digits, and impossible dates or hours
  // are rejected.
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:20:30+02:00"), expect);
  EXPECT_EQ(parse_rfc3339("2024-05-01t08:20:30z"), expect);
  EXPECT_EQ(parse_rfc3339("2024-05-01 08:20:30Z"), expect);
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:20:30.5Z"), expect + milliseconds{500});
  for (const char* bad : {"2024-05-01T08:20:30", "2024-02-30T08:20:30Z", "2024-05-01T25:20:30Z", "2024-05-01",
                          "2024-05-01T08:20:30Zx", "2024-05-01T08:20:30.Z", "not a date"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  // Round trip of the writer's form.
  UtcTime t = expect + nanoseconds{123456789};
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

TEST(Rfc3339, EveryYearOfTheFormAndNoOther) {
  // Only four-digit years 0000 to 9999 can be written, and each of these parses and formats back
  // unchanged.
  for (const char* s : {"0000-01-01T00:00:00Z", "0000-02-29T12:00:00Z", "2300-01-01T00:00:00Z",
                        "9999-12-31T23:59:59.999999999Z"}) {
    auto t = parse_rfc3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(format_rfc3339(*t), s);
  }
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-01-01T01:30:00+01:30")), "0000-01-01T00:00:00Z");
  // In UTC these leave the years the form can write.
  for (const char* s : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"})
    EXPECT_FALSE(parse_rfc3339(s).has_value()) << s;
}

TEST(MappingJson, KeyOrderAndStrictReading) {
  TrackMapping m = new_track_mapping("Show", slots({{1, "Kick"}}), false);
  Json j = track_mapping_to_json(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Keys come out in this fixed order, and reading the JSON back gives an equal mapping.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tracks", "channel_prefix", "created_at", "modified_at"}));
  EXPECT_EQ(track_mapping_from_json(j), m);

  Json missing = j;
  missing.erase("created_at");
  // Reading is strict: a missing key or a key of the wrong type throws DecodeError. An unknown key
  // such as "note" is ignored.
  EXPECT_THROW(track_mapping_from_json(missing), decode::DecodeError);
  Json wrong = j;
  wrong["channel_prefix"] = 1;
  EXPECT_THROW(track_mapping_from_json(wrong), decode::DecodeError);
  Json extra = j;
  extra["note"] = "skipped";
  EXPECT_EQ(track_mapping_from_json(extra), m);
}
