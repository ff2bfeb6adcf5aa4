// The mixer folder: which files are listed, their order, their headers and durations.
#include <gtest/gtest.h>
#include <unistd.h>

#include "audio_engine/helpers.h"
#include "audio_engine/tracks.h"
#include "track_mappings/harness.h"

using namespace stemcard;
using namespace mixer_test;
namespace fs = std::filesystem;

namespace {
// Every sample is 100. Each frame takes two bytes per channel.
Bytes tone16(std::size_t frames, std::uint16_t channels = 1) { return pcm16(std::vector<std::int16_t>(frames * channels, 100)); }
}  // namespace

TEST(MixerTracks, FolderListingAndOrder) {
  stores_test::LogCapture log;
  stores_test::TempDir dir;
  const fs::path d = dir.path();
  // Durations are data bytes over the frame size and rate. 480 frames at 48000 Hz is 0.01 s, and
  // 4800 frames is 0.1 s.
  write_file(d / "b.wav", simple_wav(1, 48000, 16, tone16(480)));
  write_file(d / "A.WAV", simple_wav(1, 48000, 16, tone16(4800)));
  write_file(d / "d.Wav", simple_wav(2, 48000, 16, tone16(48000, 2)));
  write_file(d / "c.txt", simple_wav(1, 48000, 16, tone16(10)));
  write_file(d / ".wav", simple_wav(1, 48000, 16, tone16(10)));
  write_file(d / "small.wav", Bytes(43, 0));
  write_file(d / "text.wav", Bytes(100, 'x'));
  write_file(d / "nodata.wav", wav_bytes({{"fmt ", fmt_body(1, 48000, 16)}, {"LIST", Bytes(30, 1)}}));
  write_file(d / "nofmt.wav", wav_bytes({{"data", tone16(20)}}));
  write_file(d / "zerorate.wav", simple_wav(1, 0, 16, tone16(10)));
  fs::create_directory(d / "folder.wav");
  fs::create_symlink(d / "b.wav", d / "e-link.wav");
  fs::create_symlink(d / "missing", d / "f-dangling.wav");

  TestEngine t;
  // The extension is dropped from each name and matched in any case. c.txt, the file named ".wav",
  // the directory and the dangling link are left out without a warning. The link to b.wav is
  // listed.
  auto tracks = load_mixer_tracks(d, *t.engine);
  std::vector<std::string> names;
  for (const auto& x : tracks) names.push_back(x.name);
  // These names are also in plain byte order, so this table cannot tell whether the sort ignores
  // case.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "d", "e-link"}));
  EXPECT_EQ(tracks[0].file_path, (d / "A.WAV").string());
  EXPECT_DOUBLE_EQ(tracks[0].duration_seconds, 0.1);
  // 48000 frames × 2 channels × 2 bytes = 192000 bytes, which is 1.0 s at 48000 Hz.
  EXPECT_DOUBLE_EQ(tracks[2].duration_seconds, 1.0);  // 16-bit stereo, 192,000 data bytes
  EXPECT_EQ(dump_json(mixer_track_info_to_json(tracks[1])),
            fmt::format(R"({{"name":"b","file_path":"{}","duration_seconds":0.01}})", (d / "b.wav").string()));

  std::vector<std::string> warnings = log.lines();
  // Warnings follow directory order, which has no set order, so they are sorted first.
  std::sort(warnings.begin(), warnings.end());
  auto skip = [&](const char* file, const char* reason) {
    return fmt::format("[WARN] stemcard_lib::audio_engine Skipping {}: {}", (d / file).string(), reason);
  };
  EXPECT_EQ(warnings, (std::vector<std::string>{skip("nodata.wav", "Could not parse WAV header"),
                                                skip("nofmt.wav", "Could not parse WAV header"),
                                                skip("small.wav", "File too small for WAV header"),
                                                skip("text.wav", "Not a RIFF/WAVE file"),
                                                skip("zerorate.wav", "Could not parse WAV header")}));

  // The engine got the same list, started its output and now plays them in that order.
  EXPECT_EQ(t.stream->plays, 1);
  EXPECT_EQ(t.engine->loaded_tracks.size(), 4u);
}

TEST(MixerTracks, HeaderWalk) {
  stores_test::TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: loads
    std::size_t data_len = 0;
    std::uint16_t channels = 0;
  };
  // A stated size of 1000000 with 10000 bytes present loads with data_len 10000. Here the
  // shortfall is tolerated rather than raised.
  Bytes short_data = wav_bytes({{"fmt ", fmt_body(1, 48000, 16)}, {"data", Bytes(10000, 0)}}, 1000000);
  // The 3-byte junk chunk is followed by a pad byte, which the walk must skip to find data.
  Bytes odd = wav_bytes({{"fmt ", fmt_body(2, 44100, 16)}, {"junk", Bytes(3, 7)}, {"data", Bytes(8, 0)}});
  // A later "fmt " overrides an earlier one; the format tag plays no part.
  Bytes two_fmt = wav_bytes({{"fmt ", fmt_body(1, 8000, 16)}, {"fmt ", fmt_body(3, 22050, 24, 0xfffe)}, {"data", Bytes(9, 0)}});
  Bytes cut_fmt = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  cut_fmt.insert(cut_fmt.end(), {'j', 'u', 'n', 'k', 14, 0, 0, 0});
  // 12 header bytes, plus the junk header and its 14 stated bytes, end at 34, where the fmt header
  // starts.
  cut_fmt.resize(34, 0);
  cut_fmt.insert(cut_fmt.end(), {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});  // 12 of its 24 bytes
  const std::vector<Case> cases = {
      {"data shorter than stated", short_data, "", 10000, 1},
      {"odd chunk padded", odd, "", 8, 2},
      {"later fmt wins", two_fmt, "", 9, 3},
      {"fmt truncated", cut_fmt, "fmt chunk truncated"},
      {"43 bytes", Bytes(43, 0), "File too small for WAV header"},
  };
  for (const Case& c : cases) {
    fs::path p = dir.path() / "x.wav";
    write_file(p, c.file);
    try {
      // A row that expects an error but loads fails on the first check. A row that throws compares
      // the message instead.
      auto s = open_track_source(p);
      EXPECT_TRUE(c.error.empty()) << c.name;
      EXPECT_EQ(s->data_len, c.data_len) << c.name;
      EXPECT_EQ(s->channels, c.channels) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(MixerTracks, UnreadableFolderFailsAndSendsNothing) {
  TestEngine t;
  EXPECT_THROW(
      {
        try {
          // The message is checked, then the exception is rethrown so EXPECT_THROW sees it.
          load_mixer_tracks("/nonexistent-mixer-folder", *t.engine);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
          throw;
        }
      },
      std::runtime_error);
  // A failed listing must leave the engine's command queue empty.
  EXPECT_EQ(t.engine->shared->commands.try_pop().has_value(), false);
}
