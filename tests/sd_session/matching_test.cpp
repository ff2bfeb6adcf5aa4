/*
 * Checks how source audio files are matched to numbered channel slots. It covers the key a file
 * name is reduced to, which names count as audio, how match_sources_to_slots hands out files with
 * ties, prefixes and leftovers, how the session channel count follows from the layout and the
 * highest matched channel, how a layout is decoded from JSON, which folder entries the listing
 * keeps, and the JSON shape of a preview. Only the listing and preview tests touch a real
 * temporary folder; the rest feed in-memory names and paths.
 */
#include <gtest/gtest.h>

#include "commands/decode.h"
#include "helpers.h"
#include "sd_session/matching.h"

using namespace stemcard::sd_session;
using stemcard::Json;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds full paths under a /src root that never has to exist, while the expectations compare bare
// file names.
std::vector<fs::path> paths_of(std::initializer_list<const char*> names) {
  std::vector<fs::path> out;
  for (auto n : names) out.push_back(fs::path("/src") / n);
  return out;
}

// Makes a table of n slot names, 32 by default, with every unnamed slot an empty string. Channels
// are 1-based, so channel 1 lands at index 0 and each channel must lie in 1..n.
std::vector<std::string> slots(std::initializer_list<std::pair<int, const char*>> named, std::size_t n = 32) {
  std::vector<std::string> t(n);
  for (auto& [ch, name] : named) t[ch - 1] = name;
  return t;
}

}  // namespace

// The key is the name with a recognised audio extension cut off, surrounding white space trimmed
// and letters lowered. An unrecognised or empty trailing extension stays in the key and makes the
// name non-audio, as with Bass.mp3.txt or Kick.
TEST(Matching, KeysAndExtensions) {
  struct Case {
    const char* name;
    const char* key;
    bool audio;
  } cases[] = {
      {"Kick.WAV", "kick", true},
      {"kick .wav", "kick", true},
      {"KICK", "kick", false},
      {"01-Snare.aiff", "01-snare", true},
      {"Bass.mp3.txt", "bass.mp3.txt", false},
      {"mix.final.flac", "mix.final", true},
      {"take.wav.bak", "take.wav.bak", false},
      {"Kick.", "kick.", false},
      {"  Vox \xE2\x80\x83", "vox", false},  // Unicode white space trimmed
      {"\xC3\x9C" "ber.M4A", "\xC3\x9C" "ber", true},  // only ASCII letters are lowered
      {"a.Ogg", "a", true},
      {"b.aif", "b", true},
  };
  // The name is streamed into each failure message so the broken case is visible.
  for (const auto& c : cases) {
    EXPECT_EQ(match_key(c.name), c.key) << c.name;
    EXPECT_EQ(has_audio_extension(c.name), c.audio) << c.name;
  }
}

TEST(Matching, RulesTable) {
  struct Case {
    const char* what;
    std::vector<std::string> tracks;
    bool prefix;
    std::vector<fs::path> files;
    // channel -> file ("" none), ambiguous channels, unmatched, max matched
    std::vector<std::pair<int, std::string>> expect_files;
    std::vector<int> ambiguous;
    std::vector<std::string> unmatched;
    // Zero when no channel matched, as in the nothing-matches case.
    int max_channel;
  } cases[] = {
      {"capital letters sort first; the loser stays unmatched",
       slots({{1, "Kick"}}), false, paths_of({"Kick.wav", "kick.AIFF"}),
       {{1, "Kick.wav"}}, {1}, {"kick.AIFF"}, 1},
      {"the loser of an ambiguous choice feeds a later slot with the same key",
       slots({{1, "Kick"}, {2, "Kick"}}), false, paths_of({"kick.AIFF", "Kick.wav"}),
       {{1, "Kick.wav"}, {2, "kick.AIFF"}}, {1}, {}, 2},
      {"prefix numbering counts named slots only",
       slots({{2, "Kick"}, {5, "Snare"}}), true, paths_of({"01-Kick.wav", "Kick.wav", "Snare.wav"}),
       {{2, "01-Kick.wav"}, {5, "Snare.wav"}}, {}, {"Kick.wav"}, 5},
      {"without the prefix flag a numbered file does not match",
       slots({{1, "Kick"}}), false, paths_of({"01-Kick.wav"}),
       {{1, ""}}, {}, {"01-Kick.wav"}, 0},
      {"an earlier slot wins a file a later slot's prefixed key would take",
       slots({{1, "02-Bass"}, {2, "Bass"}}), true, paths_of({"02-Bass.wav", "Bass.wav"}),
       {{1, "02-Bass.wav"}, {2, "Bass.wav"}}, {}, {}, 2},
      {"names and files trimmed, case folded",
       slots({{3, "  Lead Vox "}}), false, paths_of({"LEAD VOX .flac"}),
       {{3, "LEAD VOX .flac"}}, {}, {}, 3},
      {"nothing matches",
       slots({{1, "Kick"}}), false, paths_of({"Guitar.wav"}),
       {{1, ""}}, {}, {"Guitar.wav"}, 0},
      {"channel 20 only",
       slots({{20, "Organ"}}), false, paths_of({"organ.mp3"}),
       {{20, "organ.mp3"}}, {}, {}, 20},
  };
  // Every channel of the result is walked: a channel missing from expect_files must have no file,
  // and only listed channels may be ambiguous. In the second case both slots key to kick; Kick.wav
  // sorts first and wins channel 1, which is marked ambiguous, and kick.AIFF then fills channel 2,
  // so nothing is left over. In the fifth case slot 1 takes 02-Bass.wav before slot 2's prefixed
  // key can claim it, so slot 2 falls back to Bass.wav.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = match_sources_to_slots(c.tracks, c.prefix, c.files);
    // These tables hold 32 names, so 32 channels come back whatever matches.
    ASSERT_EQ(m.channels.size(), 32u);
    // Counted from the per-channel results so that the summary fields can be cross-checked against
    // them.
    std::uint64_t matched = 0;
    for (const auto& ch : m.channels) {
      std::string expect;
      for (auto& [n, f] : c.expect_files)
        if (n == ch.channel) expect = f;
      EXPECT_EQ(ch.matched_file.value_or(""), expect) << "channel " << int(ch.channel);
      bool amb = std::find(c.ambiguous.begin(), c.ambiguous.end(), ch.channel) != c.ambiguous.end();
      EXPECT_EQ(ch.ambiguous, amb) << "channel " << int(ch.channel);
      matched += ch.matched_file.has_value();
    }
    EXPECT_EQ(m.unmatched_files, c.unmatched);
    EXPECT_EQ(m.matched_channels, matched);
    // Each considered channel is either matched or silent, so silent is 32 minus matched.
    EXPECT_EQ(m.silent_channels, 32 - matched);
    EXPECT_EQ(m.max_matched_channel, c.max_channel);
  }
}

TEST(Matching, ConsideredSlotsAndSessionChannels) {
  std::vector<std::string> forty(40, "x");
  // Only the first 32 names are considered, so a 40-name table still yields 32 channels.
  EXPECT_EQ(match_sources_to_slots(forty, false, {}).channels.size(), 32u);
  std::vector<std::string> ten(10, "");
  // A shorter table yields exactly that many channels; empty names become slots with no name, all
  // silent.
  auto m = match_sources_to_slots(ten, false, {});
  EXPECT_EQ(m.channels.size(), 10u);
  EXPECT_EQ(m.silent_channels, 10u);
  EXPECT_FALSE(m.channels[0].slot_name.has_value());

  struct Case {
    ChannelLayout layout;
    std::uint8_t max;
    std::uint16_t channels;
  } cases[] = {
      {ChannelLayout::Auto, 0, 8},   {ChannelLayout::Auto, 8, 8},   {ChannelLayout::Auto, 9, 16},
      {ChannelLayout::Auto, 16, 16}, {ChannelLayout::Auto, 17, 32}, {ChannelLayout::Ch8, 20, 8},
      {ChannelLayout::Ch16, 1, 16},  {ChannelLayout::Ch32, 1, 32},
  };
  // Auto rounds the highest matched channel up to 8, 16 or 32, with 0 giving 8, 9 giving 16 and 17
  // giving 32. A fixed layout returns its own count even when the highest match exceeds it, as Ch8
  // with 20 gives 8.
  for (const auto& c : cases) EXPECT_EQ(resolve_session_channels(c.layout, c.max), c.channels);
}

TEST(Matching, ChannelLayoutReader) {
  // A layout may be a bare string or a one-key object whose key names the variant.
  EXPECT_EQ(decode_channel_layout(Json("ch16")), ChannelLayout::Ch16);
  EXPECT_EQ(decode_channel_layout(Json::parse(R"({"ch32":null})")), ChannelLayout::Ch32);
  // Returns the DecodeError text, or a marker when decoding succeeds, so a missing throw shows up
  // as a plain mismatch.
  auto err = [](const Json& v) {
    try {
      decode_channel_layout(v);
    } catch (const stemcard::decode::DecodeError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(err(Json("ch4")), "unknown variant `ch4`, expected one of `auto`, `ch8`, `ch16`, `ch32`");
  // Only the start of the message is checked, through rfind at position 0.
  EXPECT_EQ(err(Json(8)).rfind("invalid type: integer `8`", 0), 0u);
}

// The listing keeps regular files, and links to them, whose names carry an audio extension. It
// drops names starting with a dot, folders, links to folders, dangling links and a name with an
// invalid byte, and returns the rest in byte order, so capitals come first.
TEST(Matching, ListingSkipsWhatIsNotAudio) {
  TempDir dir;
  for (const char* n : {"b.wav", "A.flac", "Kick .wav", "Kick.wav.bak", "Kick.", ".Kick.wav", "Kick", "a.WAV"})
    sdtest::write_bytes(dir / n, {0});
  fs::create_directory(dir / "folder.wav");
  fs::create_symlink(dir / "b.wav", dir / "link.wav");
  fs::create_symlink(dir / "folder.wav", dir / "dirlink.wav");
  fs::create_symlink(dir / "gone.wav", dir / "dangling.wav");
  sdtest::write_bytes(dir / std::string("bad\xFF.wav"), {0});
  std::vector<std::string> names;
  for (const auto& p : list_source_audio(dir.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.flac", "Kick .wav", "a.WAV", "b.wav", "link.wav"}));

  // The preview of a folder that cannot be read is that of an empty folder.
  auto p = preview_reverse_match(dir / "missing", slots({{1, "Kick"}}), false, ChannelLayout::Auto);
  // The preview of a missing folder still considers all 32 slots, matches nothing and resolves
  // Auto to 8.
  EXPECT_EQ(p.channels.size(), 32u);
  EXPECT_EQ(p.matched_channels, 0u);
  EXPECT_TRUE(p.unmatched_files.empty());
  EXPECT_EQ(p.session_channels, 8);
  // The listing itself reports the missing folder as std::system_error, which the preview absorbs.
  EXPECT_THROW(list_source_audio(dir / "missing"), std::system_error);
}

TEST(Matching, PreviewJson) {
  TempDir dir;
  sdtest::write_bytes(dir / "Kick.wav", {0});
  sdtest::write_bytes(dir / "Other.wav", {0});
  // Three names give three channels; the empty middle name comes out as a null slot_name, and Ch16
  // gives 16 session channels even though only channel 1 matched.
  auto p = preview_reverse_match(dir.path(), {"Kick", "", "Snare"}, false, ChannelLayout::Ch16);
  EXPECT_EQ(stemcard::dump_json(preview_to_json(p)),
            R"({"channels":[{"channel":1,"slot_name":"Kick","matched_file":"Kick.wav","ambiguous":false},)"
            R"({"channel":2,"slot_name":null,"matched_file":null,"ambiguous":false},)"
            R"({"channel":3,"slot_name":"Snare","matched_file":null,"ambiguous":false}],)"
            R"("unmatched_files":["Other.wav"],"matched_channels":1,"silent_channels":2,)"
            R"("max_matched_channel":1,"session_channels":16})");
}
