// The forward job end to end: real ffmpeg on generated card takes, fake ffmpeg programs
// for the stop paths.
#include <gtest/gtest.h>

#include <thread>

#include "conversion/job.h"
#include "conversion/scan.h"
#include "staging/ffmpeg.h"
#include "support.h"

using namespace stemcard;
using namespace convtest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> blank_slots(std::size_t n) { return std::vector<std::string>(n, ""); }

class ForwardJobTest : public ::testing::Test {
 protected:
  ForwardJobTest() {
    fs::create_directories(card);
    fs::create_directories(out);
    fs::create_directories(tmp);
    fs::create_directories(res);
    env.volumes = &vols;
    env.temp_dir = tmp;
    env.worker_count = 2;
  }

  std::string real_ffmpeg() {
    auto found = find_ffmpeg(shell);
    if (!found.path) throw std::runtime_error(found.error);
    return *found.path;
  }

  ConversionParams params(std::vector<std::string> tracks, bool prefix = false) {
    ConversionParams p;
    p.input_dir = card.string();
    p.output_dir = out.string();
    p.track_list = std::move(tracks);
    p.channel_prefix = prefix;
    p.ffmpeg_path = ffmpeg_path.empty() ? real_ffmpeg() : ffmpeg_path;
    return p;
  }

  // Runs the job to its end on this thread and answers its one terminal event.
  Json run(const ConversionParams& p) {
    run_conversion_job(p, stop, shell, env);
    std::vector<Json> terminal;
    for (auto& e : shell.payloads())
      if (e["type"] == "complete" || e["type"] == "error" || e["type"] == "stopped") terminal.push_back(e);
    EXPECT_EQ(terminal.size(), 1u);
    return terminal.empty() ? Json() : terminal.back();
  }

  // The start of a table row: the folders emptied and the recorded events dropped.
  void fresh(std::initializer_list<fs::path> folders) {
    for (const fs::path& f : folders) {
      fs::remove_all(f);
      fs::create_directories(f);
    }
    shell.clear();
  }

  bool has_line(const std::string& text) {
    for (auto& l : shell.log_lines())
      if (l == text) return true;
    return false;
  }

  // The output file holds `seconds` of mono float audio at 48 kHz carrying the tone of card channel `ch`.
  void expect_track(const fs::path& file, std::size_t ch, double seconds) {
    SCOPED_TRACE(file.string());
    auto w = read_float_wav(file);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->channels, 1);
    EXPECT_EQ(w->rate, 48000u);
    EXPECT_EQ(w->format, 3);
    EXPECT_EQ(w->bits, 32);
    EXPECT_EQ(w->samples.size(), static_cast<std::size_t>(seconds * 48000 + 0.5));
    const std::size_t window = 4800;
    // Beginning and end: every take's piece is in place.
    for (std::size_t from : {std::size_t(0), w->samples.size() - window}) {
      EXPECT_GT(tone_share(w->samples, 48000, tone_hz(ch), from, window), 0.9) << "ch " << ch << " at " << from;
      EXPECT_LT(tone_share(w->samples, 48000, tone_hz(ch + 1), from, window), 0.05);
      if (ch > 0) EXPECT_LT(tone_share(w->samples, 48000, tone_hz(ch - 1), from, window), 0.05);
    }
  }

  TempDir root;
  fs::path card = root / "card";
  fs::path out = root / "out";
  fs::path tmp = root / "tmp";
  fs::path res = root / "res";
  RecordingShell shell{res};
  FakeVolumes vols;
  ConversionEnv env;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::string ffmpeg_path;
};

TEST_F(ForwardJobTest, ConvertsEveryNamedChannelAcrossTakes) {
  make_card_file(card / "00000001.WAV", 8, 1.0);
  make_card_file(card / "00000002.WAV", 8, 0.5);
  make_card_file(card / "00000003.WAV", 8, 0.25);
  std::ofstream(card / "00000004.WAV").close();  // zero bytes: an interrupted take
  std::ofstream(card / "._00000001.WAV") << "x";

  std::vector<std::string> tracks = {"", "Kick", "", "", "Snare", "Kick", "  ", " Bass "};
  Json end = run(params(tracks));
  ASSERT_EQ(end["type"], "complete") << end.dump();

  EXPECT_EQ(entries(out), (std::vector<std::string>{"Bass.wav", "Kick-02.wav", "Kick.wav", "Snare.wav"}));
  expect_track(out / "Kick.wav", 1, 1.75);
  expect_track(out / "Snare.wav", 4, 1.75);
  expect_track(out / "Kick-02.wav", 5, 1.75);
  expect_track(out / "Bass.wav", 7, 1.75);

  const Json& s = end["stats"];
  EXPECT_EQ(s["files_processed"], 3);
  EXPECT_EQ(s["zero_byte_skipped"], 1);
  EXPECT_EQ(s["tracks_created"], 4);
  EXPECT_EQ(s["audio_length_seconds"], 1.75);
  std::uint64_t total = 0;
  for (auto& f : entries(out)) total += fs::file_size(out / f);
  EXPECT_EQ(s["converted_size_bytes"], total);

  for (const char* l : {"─── Setup ───────────────────────────────────────", "  Tracks:   4 configured",
                        "    ch.02 → Kick", "    ch.06 → Kick", "    ch.08 → Bass",
                        "  SKIP (zero-byte / incomplete recording): 00000004.WAV",
                        "  SKIP (system/hidden file): ._00000001.WAV",
                        "─── Extraction (12 segments across 4 tracks, 2 workers) ───",
                        "  12 of 12 segment(s) extracted successfully", "─── Concatenation (4 tracks, sequential) ────────",
                        "  'Kick': concatenating 3 segment(s)…", "  TRACK-06.wav → Kick-02.wav  (0.3 MB)",
                        "─── Done ────────────────────────────────────────", "  (1 zero-byte file(s) skipped.)"}) {
    bool found = false;
    for (auto& line : shell.log_lines()) found = found || line.rfind(l, 0) == 0;
    EXPECT_TRUE(found) << l;
  }

  // Events: started once, progress from 0 to 100 with the phases in order.
  auto payloads = shell.payloads();
  std::vector<std::string> phases;
  float last = -1;
  int started = 0;
  for (auto& p : payloads) {
    if (p["type"] == "started") {
      ++started;
      EXPECT_EQ(p["total_wav_files"], 3);
      EXPECT_EQ(p["named_tracks"], 4);
    }
    if (p["type"] != "progress") continue;
    if (p.contains("phase") && (phases.empty() || phases.back() != p["phase"])) phases.push_back(p["phase"]);
    last = p["percent"].get<float>();
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(last, 100.0f);
  EXPECT_EQ(phases, (std::vector<std::string>{"extract", "concat", "rename"}));
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(ForwardJobTest, PrefixNumbering) {
  make_card_file(card / "00000001.WAV", 8, 0.25);
  std::vector<std::string> tracks = {"", "Kick", "", "", "Snare", "", "", "", ""};
  tracks[5] = "Kick";
  Json end = run(params(tracks, true));
  ASSERT_EQ(end["type"], "complete") << end.dump();
  EXPECT_EQ(entries(out), (std::vector<std::string>{"01-Kick.wav", "02-Snare.wav", "03-Kick.wav"}));
  expect_track(out / "03-Kick.wav", 5, 0.25);
}

// Names that would clash with the job's own files or an earlier track's name, and names
// that would leave the folder, each end up in a file of its own with its own channel.
TEST_F(ForwardJobTest, OutputNamesNeverOverwrite) {
  make_card_file(card / "00000001.WAV", 8, 0.25);
  std::vector<std::string> tracks = {"TRACK-03", "00000001-02", "Kick", "Kick", "Kick-02", "..", "a/b", "."};
  Json end = run(params(tracks));
  ASSERT_EQ(end["type"], "complete") << end.dump();
  struct Expect {
    const char* file;
    std::size_t ch;
  } expected[] = {{"TRACK-03-02.wav", 0}, {"00000001-02-02.wav", 1}, {"Kick.wav", 2}, {"Kick-02.wav", 3},
                  {"Kick-02-02.wav", 4}, {"__.wav", 5},              {"a_b.wav", 6}, {"_.wav", 7}};
  std::vector<std::string> names;
  for (auto& e : expected) names.push_back(e.file);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(out), names);
  for (auto& e : expected) expect_track(out / e.file, e.ch, 0.25);
  EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"card", "out", "res", "tmp"}));
}

// A card of 32 channels: the last slot lands in its own file; a slot past the card's channels
// fails its pieces with a clear line instead of producing a silent track.
TEST_F(ForwardJobTest, ThirtyTwoChannelsAndSlotsPastTheCard) {
  make_card_file(card / "00000001.WAV", 32, 0.25);
  make_card_file(card / "00000002.WAV", 32, 0.25);
  auto tracks = blank_slots(33);
  tracks[0] = "One";
  tracks[16] = "Seventeen";
  tracks[31] = "ThirtyTwo";
  tracks[32] = "Ghost";
  Json end = run(params(tracks));
  // The tracks that could be built stay; the run names the one it could not build.
  ASSERT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["message"],
            "Conversion incomplete: 1 of 4 track(s) are missing audio: 'Ghost' lacks all 2 takes. The log names the "
            "cause of each failure; the tracks that were built are in the output folder.");
  EXPECT_EQ(entries(out), (std::vector<std::string>{"One.wav", "Seventeen.wav", "ThirtyTwo.wav"}));
  expect_track(out / "One.wav", 0, 0.5);
  expect_track(out / "Seventeen.wav", 16, 0.5);
  expect_track(out / "ThirtyTwo.wav", 31, 0.5);
  EXPECT_TRUE(has_line("  ERROR extracting 00000001.WAV ch.33: this file has only 32 channel(s), so ch.33 cannot be extracted"));
  EXPECT_TRUE(has_line("  SKIP 'Ghost' — no segments available"));
}

// A track missing a piece is still joined from the pieces it has, but the run is not
// reported as complete: it fails naming each incomplete track and the takes it lacks.
TEST_F(ForwardJobTest, TracksMissingPiecesFailTheRun) {
  std::string real = real_ffmpeg();
  fs::path fake = res / "resources" / "ffmpeg" / "ffmpeg";
  struct Case {
    const char* name;
    std::size_t second_take_channels;
    std::string ffmpeg;  // script body; "" real ffmpeg
    std::string line;
    std::string message;
    std::string note;
  } cases[] = {
      {"a one-channel take", 1, "",
       "  ERROR extracting 00000002.WAV ch.02: this file has only 1 channel(s), so ch.02 cannot be extracted",
       "Conversion incomplete: 1 of 2 track(s) are missing audio: 'Snare' lacks 00000002.WAV. The log names the cause "
       "of each failure; the tracks that were built are in the output folder.",
       "  NOTE: 1 segment(s) missing for 'Snare' (the take has only 1 channel): 00000002-02.wav"},
      // ffmpeg 5.1 can end with status 0 after failing to write the rest of its output.
      {"a piece cut short by a writer that exits 0", 8,
       fmt::format(R"(for last; do :; done
'{}' "$@" || exit
case "$last" in */00000002-02.tmp)
  truncate -s 20000 "$last"
  echo "Error closing file $last: No space left on device" >&2;;
esac
exit 0
)",
                   real),
       "  ERROR extracting 00000002.WAV ch.02: FFmpeg output for ch.2 is incomplete: ",
       "Conversion incomplete: 1 of 2 track(s) are missing audio: 'Snare' lacks 00000002.WAV. The log names the cause "
       "of each failure; the tracks that were built are in the output folder.",
       "  NOTE: 1 segment(s) missing for 'Snare' (extraction failed): 00000002-02.wav"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({card, out});
    make_card_file(card / "00000001.WAV", 8, 0.25);
    make_card_file(card / "00000002.WAV", c.second_take_channels, 0.25);
    if (!c.ffmpeg.empty()) write_script(fake, c.ffmpeg);
    ffmpeg_path = c.ffmpeg.empty() ? "" : fake.string();
    Json end = run(params({"Kick", "Snare"}));
    ASSERT_EQ(end["type"], "error") << end.dump();
    EXPECT_EQ(end["message"], c.message);
    bool found = false;
    for (auto& l : shell.log_lines())
      found = found || (l.rfind(c.line, 0) == 0 && (c.ffmpeg.empty() || l.ends_with(" of 12000 frame(s) written")));
    EXPECT_TRUE(found) << c.line;
    EXPECT_TRUE(has_line(c.note)) << c.note;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    expect_track(out / "Kick.wav", 0, 0.5);
    expect_track(out / "Snare.wav", 1, 0.25);
  }
}

// A join can end with status 0 after its write failed (a full disk): a joined track holding
// fewer frames than its pieces is a failed join. It never takes a track's name, and the run
// names it instead of counting it as built.
TEST_F(ForwardJobTest, ShortJoinsAreFailedJoins) {
  std::string real = real_ffmpeg();
  fs::path fake = res / "resources" / "ffmpeg" / "ffmpeg";
  ffmpeg_path = fake.string();
  struct Case {
    const char* name;
    std::string join;  // how TRACK-02's join is written; $last is its output
  } cases[] = {
      {"half the joined file", fmt::format("'{}' \"$@\" || exit\n", real)},
      // Written as a stream, the header keeps its placeholder sizes (0xFFFFFFFF): only the bytes there count.
      {"header never finalised",
       fmt::format("'{}' -hide_banner -y -f concat -safe 0 -i \"$8\" -c copy -f wav - > \"$last\" || exit\n", real)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({card, out});
    make_card_file(card / "00000001.WAV", 2, 0.25);
    make_card_file(card / "00000002.WAV", 2, 0.25);
    write_script(fake, fmt::format(R"(for last; do :; done
case "$last" in */TRACK-02.tmp) ;; *) exec '{}' "$@" ;; esac
{}size=$(stat -c %s "$last")
truncate -s $((size / 2)) "$last"
echo "Error closing file $last: No space left on device" >&2
exit 0
)",
                                   real, c.join));
    Json end = run(params({"A", "B"}));
    ASSERT_EQ(end["type"], "error") << end.dump();
    EXPECT_EQ(end["message"],
              "Conversion incomplete: 1 of 2 track(s) are missing audio: 'B' could not be joined. The log names the "
              "cause of each failure; the tracks that were built are in the output folder.");
    bool found = false;
    for (auto& l : shell.log_lines())
      found = found || (l.rfind("  ERROR concatenating 'B': FFmpeg output for TRACK-02.wav is incomplete: ", 0) == 0 &&
                        l.ends_with(" of 24000 frame(s) written"));
    EXPECT_TRUE(found);
    bool summary = false;
    for (auto& l : shell.log_lines()) summary = summary || l.rfind("  1 of 2 track(s) concatenated successfully", 0) == 0;
    EXPECT_TRUE(summary);
    EXPECT_EQ(entries(out), std::vector<std::string>{"A.wav"});
    expect_track(out / "A.wav", 0, 0.5);
  }
}

// A slot past a take's channels is no failed extraction: the NOTE says what the take lacks,
// and a track left without pieces does not count as joined.
TEST_F(ForwardJobTest, SlotsPastTheTakesChannels) {
  std::string real = real_ffmpeg();
  fs::path fake = res / "resources" / "ffmpeg" / "ffmpeg";
  struct Case {
    const char* name;
    std::vector<std::size_t> takes;  // channels of each take
    std::string ffmpeg;              // script body; "" real ffmpeg
    std::vector<std::string> notes;
    std::string summary;
  } cases[] = {
      {"a 4-channel card", {4}, "",
       {"  NOTE: 1 segment(s) missing for 'Keys' (the take has only 4 channels): 00000001-10.wav"},
       "  2 of 3 track(s) concatenated successfully  ("},
      {"both causes in one track", {4, 4, 12, 12},
       fmt::format("for last; do :; done\ncase \"$last\" in */00000003-10.tmp) echo boom >&2; exit 1 ;; esac\n"
                   "exec '{}' \"$@\"\n",
                   real),
       {"  NOTE: 1 segment(s) missing for 'Keys' (extraction failed): 00000003-10.wav",
        "  NOTE: 2 segment(s) missing for 'Keys' (the takes have only 4 channels): 00000001-10.wav, 00000002-10.wav"},
       "  3 of 3 track(s) concatenated successfully  ("},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({card, out});
    for (std::size_t i = 0; i < c.takes.size(); ++i)
      make_card_file(card / fmt::format("{:08}.WAV", i + 1), c.takes[i], 0.1);
    if (!c.ffmpeg.empty()) write_script(fake, c.ffmpeg);
    ffmpeg_path = c.ffmpeg.empty() ? "" : fake.string();
    auto tracks = blank_slots(10);
    tracks[0] = "Kick";
    tracks[1] = "Snare";
    tracks[9] = "Keys";
    Json end = run(params(tracks));
    ASSERT_EQ(end["type"], "error") << end.dump();
    std::vector<std::string> notes;
    bool summary = false;
    for (auto& l : shell.log_lines()) {
      if (l.rfind("  NOTE:", 0) == 0) notes.push_back(l);
      summary = summary || l.rfind(c.summary, 0) == 0;
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(summary) << c.summary;
  }
}

// A take cut short (a card pulled while recording) is converted from what it holds, and
// the log says by how much every track falls short of the card's header. A size field
// that was never written states nothing. Below 0.1 s the shortfall is given in whole
// milliseconds (rounded to the nearest, at least 1); what rounds to 100 ms reads "0.1 s".
TEST_F(ForwardJobTest, TakesShorterThanTheirHeaders) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> size_field;  // written over the first take's data size
    std::vector<std::string> notes;
    std::uint64_t present = 24000;  // frames the first take (48000 by its header) holds
  } cases[] = {
      {"header states the full take", std::nullopt,
       {"  NOTE: 00000001.WAV holds 24000 of the 48000 frames its header states; every track is 0.5 s shorter than "
        "the card's header says."}},
      {"size left 0", 0u, {}},
      {"size left 0xFFFFFFFF", 0xFFFFFFFFu, {}},
      {"1001 frames short", std::nullopt,
       {"  NOTE: 00000001.WAV holds 46999 of the 48000 frames its header states; every track is 21 ms shorter than "
        "the card's header says."},
       46999},
      {"one frame short", std::nullopt,
       {"  NOTE: 00000001.WAV holds 47999 of the 48000 frames its header states; every track is 1 ms shorter than "
        "the card's header says."},
       47999},
      {"just under 99.5 ms short", std::nullopt,
       {"  NOTE: 00000001.WAV holds 43225 of the 48000 frames its header states; every track is 99 ms shorter than "
        "the card's header says."},
       43225},
      {"99.5 ms short", std::nullopt,
       {"  NOTE: 00000001.WAV holds 43224 of the 48000 frames its header states; every track is 0.1 s shorter than "
        "the card's header says."},
       43224},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({card, out});
    fs::path take = card / "00000001.WAV";
    make_card_file(take, 2, 1.0);
    make_card_file(card / "00000002.WAV", 2, 0.25);
    auto f = probe_wav_format(take);
    ASSERT_TRUE(f);
    fs::resize_file(take, f->data_offset + c.present * 8);
    if (c.size_field) {
      std::fstream io(take, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(f->data_offset - 4));
      for (int i = 0; i < 4; ++i) io.put(static_cast<char>((*c.size_field >> (8 * i)) & 0xFF));
    }
    Json end = run(params({"Kick"}));
    ASSERT_EQ(end["type"], "complete") << end.dump();
    expect_track(out / "Kick.wav", 0, static_cast<double>(c.present + 12000) / 48000);
    std::vector<std::string> lines = shell.log_lines(), notes;
    std::size_t summary = lines.size(), extraction = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("  NOTE:", 0) == 0) {
        notes.push_back(lines[i]);
        EXPECT_LT(summary, i) << "after the valid-files summary";
        EXPECT_EQ(extraction, lines.size()) << "before extraction";
      }
      if (lines[i].find(" valid file(s), ") != std::string::npos) summary = i;
      if (lines[i].rfind("─── Extraction", 0) == 0) extraction = i;
    }
    EXPECT_EQ(notes, c.notes);
  }
}

// Takes of different rates would join into a track that partly plays at the wrong speed:
// such a folder is refused before any work. Takes that differ only in sample format are
// all extracted to the same float format and join correctly.
TEST_F(ForwardJobTest, TakesOfDifferentRatesAreRefused) {
  struct Take {
    int rate;
    const char* codec;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
    std::string message;  // "" completes
  } cases[] = {
      {"one odd take", {{48000, "pcm_s32le"}, {48000, "pcm_s32le"}, {44100, "pcm_s32le"}},
       "The takes in this folder differ in sample rate and cannot be joined into one track: 00000003.WAV (44100 Hz) "
       "does not match the other takes (48000 Hz). Put the takes of each rate in a folder of their own and convert "
       "them separately."},
      {"odd takes first", {{96000, "pcm_s24le"}, {44100, "pcm_s16le"}, {48000, "pcm_s32le"}, {48000, "pcm_s24le"}},
       "The takes in this folder differ in sample rate and cannot be joined into one track: 00000001.WAV (96000 Hz), "
       "00000002.WAV (44100 Hz) do not match the other takes (48000 Hz). Put the takes of each rate in a folder of "
       "their own and convert them separately."},
      {"formats differ, rates match", {{48000, "pcm_s16le"}, {48000, "pcm_s32le"}, {48000, "pcm_f32le"}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({card, out});
    for (std::size_t i = 0; i < c.takes.size(); ++i)
      make_card_file(card / fmt::format("{:08}.WAV", i + 1), 2, 0.25, c.takes[i].rate, c.takes[i].codec);
    Json end = run(params({"", "Snare"}));
    if (c.message.empty()) {
      ASSERT_EQ(end["type"], "complete") << end.dump();
      expect_track(out / "Snare.wav", 1, 0.75);
      continue;
    }
    ASSERT_EQ(end["type"], "error") << end.dump();
    EXPECT_EQ(end["message"], c.message);
    for (auto& p : shell.payloads()) EXPECT_NE(p["type"], "started");
    for (auto& l : shell.log_lines()) EXPECT_EQ(l.rfind("─── Extraction", 0), std::string::npos) << l;
    EXPECT_EQ(entries(out), std::vector<std::string>{});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  }
}

// Slow input and output (injected volumes): the card is copied to scratch space, the tracks
// are built there and copied over; nothing of the scratch folder stays.
TEST_F(ForwardJobTest, StagesThroughScratchFolders) {
  make_card_file(card / "00000001.WAV", 8, 0.25);
  make_card_file(card / "00000002.WAV", 8, 0.25);
  struct Case {
    const char* name;
    std::uint64_t local_free;
    const char* staging_line;
  } cases[] = {
      {"local scratch", 1ull << 40, "  Staging:  temporary copy on this computer  (stage_in=true stage_out=true"},
      {"destination scratch", 1000, "  Staging:  temporary copy on the destination drive (not enough space on this computer)  (stage_in=true stage_out=false"},
  };
  vols.volumes = {{"/", false, false}, {card.string(), true, false}, {out.string(), true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({out});
    vols.free_under = {{tmp.string(), c.local_free}};
    std::optional<std::vector<std::string>> scratch_at_end, output_at_end;
    shell.on_event = [&](const std::string&, const Json& p) {
      if (p["type"] != "complete") return;
      scratch_at_end = entries(tmp);
      output_at_end = entries(out);
    };
    Json end = run(params({"", "Kick", "Snare"}));
    shell.on_event = nullptr;
    ASSERT_EQ(end["type"], "complete") << end.dump();
    // Nothing of the run's scratch space is left once "complete" is sent.
    EXPECT_EQ(scratch_at_end, std::vector<std::string>{});
    EXPECT_EQ(output_at_end, (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    bool found = false;
    for (auto& l : shell.log_lines()) found = found || l.rfind(c.staging_line, 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    expect_track(out / "Kick.wav", 1, 0.5);
    expect_track(out / "Snare.wav", 2, 0.5);
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    EXPECT_EQ(entries(card), (std::vector<std::string>{"00000001.WAV", "00000002.WAV"}));
  }
}

// A file that takes a track's final name after the run chose it (another program, a second
// run) is never replaced: the track counts on from its own base to the next free name,
// whether it was built in the output folder or on this computer and copied over, and the
// job log and the "Saved: …" steps name the file each track really is.
TEST_F(ForwardJobTest, AFileTakingAFinalNameMeanwhileStays) {
  make_card_file(card / "00000001.WAV", 8, 0.25);
  const std::vector<MountedVolume> local = {{"/", false, false}};
  const std::vector<MountedVolume> removable = {
      {"/", false, false}, {card.string(), true, false}, {out.string(), true, false}};
  struct Case {
    const char* name;
    std::vector<MountedVolume> volumes;
    std::vector<std::string> tracks;
    const char* taken;    // the name a user's file takes in the output folder
    const char* trigger;  // the progress step after which it appears there
    std::vector<std::pair<std::string, std::size_t>> landed;  // each track's file and card channel
  } cases[] = {
      {"built in the output folder", local, {"", "Kick", "Snare"}, "Snare.wav", "Saved: Kick.wav",
       {{"Kick.wav", 1}, {"Snare-02.wav", 2}}},
      {"built on this computer", removable, {"", "Kick", "Snare"}, "Snare.wav", "Copying Snare.wav to destination…",
       {{"Kick.wav", 1}, {"Snare-02.wav", 2}}},
      // A later use of a name counts on from the track's base, past the names the run gave.
      {"later use, built in the output folder", local, {"", "Kick", "Snare", "Kick"}, "Kick-02.wav",
       "Saved: Snare.wav", {{"Kick.wav", 1}, {"Snare.wav", 2}, {"Kick-03.wav", 3}}},
      {"later use, built on this computer", removable, {"", "Kick", "Snare", "Kick"}, "Kick-02.wav",
       "Copying Kick-02.wav to destination…", {{"Kick.wav", 1}, {"Snare.wav", 2}, {"Kick-03.wav", 3}}},
      {"later use, past a third use's name", local, {"", "Kick", "Snare", "Kick", "Kick"}, "Kick-02.wav",
       "Saved: Snare.wav", {{"Kick.wav", 1}, {"Snare.wav", 2}, {"Kick-04.wav", 3}, {"Kick-03.wav", 4}}},
  };
  vols.free_under = {{tmp.string(), 1ull << 40}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({out});
    vols.volumes = c.volumes;
    const fs::path taken = out / c.taken;
    shell.on_event = [&](const std::string&, const Json& p) {
      if (p.value("step", "") == c.trigger && !fs::exists(taken)) std::ofstream(taken) << "user's";
    };
    Json end = run(params(c.tracks));
    shell.on_event = nullptr;
    ASSERT_EQ(end["type"], "complete") << end.dump();
    std::vector<std::string> files{c.taken}, lines, steps;
    for (auto& [file, ch] : c.landed) {
      files.push_back(file);
      lines.push_back(fmt::format("  TRACK-{:02}.wav → {}", ch + 1, file));
      steps.push_back("Saved: " + file);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(out), files);
    EXPECT_TRUE(read_text(taken) == "user's") << "the file that took the name was replaced";
    for (auto& [file, ch] : c.landed) expect_track(out / file, ch, 0.25);
    // Each track's line and step name the file it is, and none names the user's file.
    std::vector<std::string> saved_lines, saved_steps;
    for (auto& l : shell.log_lines())
      if (l.rfind("  TRACK-", 0) == 0) saved_lines.push_back(l.substr(0, l.rfind("  (")));
    for (auto& p : shell.payloads())
      if (p.value("step", "").rfind("Saved: ", 0) == 0) saved_steps.push_back(p["step"]);
    std::sort(lines.begin(), lines.end());
    std::sort(steps.begin(), steps.end());
    std::sort(saved_lines.begin(), saved_lines.end());
    std::sort(saved_steps.begin(), saved_steps.end());
    EXPECT_EQ(saved_lines, lines);
    EXPECT_EQ(saved_steps, steps);
  }
}

// What the job refuses before any audio work, with the message the page shows.
TEST_F(ForwardJobTest, RefusalsBeforeAnyWork) {
  struct Case {
    const char* name;
    std::function<void(ConversionParams&)> prepare;
    std::string message;
    std::string note = "";  // a line the job log holds before the failure
  } cases[] = {
      {"no named track", [](ConversionParams& p) { p.track_list = {"", "  ", "\t"}; },
       "No tracks have been named. Please add a track mapping before converting."},
      {"relative input", [](ConversionParams& p) { p.input_dir = "card"; }, "The input folder must be an absolute path."},
      {"relative output", [](ConversionParams& p) { p.output_dir = "out"; },
       "The output folder must be an absolute path."},
      {"output with a NUL", [this](ConversionParams& p) { p.output_dir = out.string() + std::string("\0/x", 3); },
       "The output folder must be an absolute path."},
      {"foreign program", [](ConversionParams& p) { p.ffmpeg_path = "/bin/sh"; }, "Refusing to run '/bin/sh'"},
      {"hidden file in output", [this](ConversionParams&) { std::ofstream(out / ".hidden") << "x"; },
       "Output folder must be empty. Please clear it or choose a different folder."},
      {"empty sub-folder in output", [this](ConversionParams&) { fs::create_directory(out / "sub"); },
       "Output folder must be empty. Please clear it or choose a different folder."},
      {"live scratch folder of another run",
       [this](ConversionParams&) {
         fs::create_directory(out / ".stemcrd-live");
         std::ofstream(out / ".stemcrd-live" / ".lock") << ::getpid();
       },
       "Output folder must be empty. Please clear it or choose a different folder."},
      // A killed run's tracks are put in place first, and the job log says so.
      {"marked folder of a run killed while renaming",
       [this](ConversionParams&) {
         fs::create_directory(out / ".stemcrd-killed");
         std::ofstream(out / ".stemcrd-killed" / ".lock") << "0";
         std::ofstream(out / ".stemcrd-killed" / "TRACK-01.wav") << "kick";
         std::ofstream(out / ".stemcrd-killed" / ".renames")
             << R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":4}]})";
       },
       "Output folder must be empty. Please clear it or choose a different folder.",
       "  NOTE: A conversion was interrupted while saving its tracks; 1 finished track(s) were moved into " +
           out.string()},
      // Passing the output check leads to the card's own failure.
      {"only .DS_Store", [this](ConversionParams&) { std::ofstream(out / ".DS_Store") << "x"; },
       "No valid WAV files found in the input folder."},
      {"dead scratch folder",
       [this](ConversionParams&) {
         fs::create_directory(out / ".stemcrd-dead");
         std::ofstream(out / ".stemcrd-dead" / ".lock") << "0";
       },
       "No valid WAV files found in the input folder."},
      {"output missing", [this](ConversionParams& p) { p.output_dir = (root / "missing").string(); },
       "No such file or directory (os error 2)"},
      {"input missing", [this](ConversionParams& p) { p.input_dir = (root / "nocard").string(); },
       fmt::format("Cannot access input directory '{}': No such file or directory (os error 2)",
                   (root / "nocard").string())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({out});
    ConversionParams p = params({"Kick"});
    c.prepare(p);
    Json end = run(p);
    ASSERT_EQ(end["type"], "error");
    EXPECT_EQ(end["message"].get<std::string>().rfind(c.message, 0), 0u) << end["message"];
    if (!c.note.empty()) {
      EXPECT_TRUE(has_line(c.note)) << c.note;
    }
  }
  EXPECT_FALSE(fs::exists(out / ".stemcrd-dead"));
}

// ---- stop -------------------------------------------------------------------------

enum class Trigger { LogLine, Phase, ChildRunning };

struct StopCase {
  const char* name;
  Trigger trigger;
  const char* what;  // log line prefix, progress phase
  const char* fake;  // "" real ffmpeg; "stall" every run stalls; "stall-join" joins stall
  bool slow_input;
  bool slow_output;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public ForwardJobTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, LeavesNothingBehind) {
  const StopCase& c = GetParam();
  make_card_file(card / "00000001.WAV", 8, 0.25);
  make_card_file(card / "00000002.WAV", 8, 0.25);
  std::ofstream(out / ".DS_Store") << "user's";
  fs::path pids = root / "pids";
  fs::create_directories(pids);
  if (*c.fake) {
    std::string stall = fmt::format("echo $$ > '{}'/$$\nexec sleep 300\n", pids.string());
    std::string body = std::string(c.fake) == "stall"
                           ? stall
                           : fmt::format("if [ \"$4\" = concat ]; then\n{}fi\nexec '{}' \"$@\"\n", stall, real_ffmpeg());
    write_script(res / "resources" / "ffmpeg" / "ffmpeg", body);
    ffmpeg_path = (res / "resources" / "ffmpeg" / "ffmpeg").string();
  }
  vols.volumes = {{"/", false, false}};
  if (c.slow_input) vols.volumes.push_back({card.string(), true, false});
  if (c.slow_output) vols.volumes.push_back({out.string(), true, false});

  std::optional<std::vector<std::string>> scratch_at_end;
  shell.on_event = [&](const std::string&, const Json& p) {
    if (p["type"] == "stopped") scratch_at_end = entries(tmp);
    if (c.trigger == Trigger::LogLine && p["type"] == "log" && p["message"].get<std::string>().rfind(c.what, 0) == 0)
      stop->store(true);
    if (c.trigger == Trigger::Phase && p["type"] == "progress" && p.value("phase", "") == c.what) stop->store(true);
  };
  std::thread watcher;
  if (c.trigger == Trigger::ChildRunning) {
    watcher = std::thread([&] {
      for (int i = 0; i < 3000 && entries(pids).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop->store(true);
    });
  }
  Json end = run(params({"", "Kick", "Snare"}));
  if (watcher.joinable()) watcher.join();
  EXPECT_EQ(end["type"], "stopped") << end.dump();
  EXPECT_EQ(scratch_at_end, std::vector<std::string>{}) << "scratch space must be gone when \"stopped\" is sent";
  EXPECT_EQ(entries(out), std::vector<std::string>{".DS_Store"});
  EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  EXPECT_EQ(entries(card), (std::vector<std::string>{"00000001.WAV", "00000002.WAV"}));
  for (auto& p : entries(pids)) EXPECT_FALSE(process_alive(std::stoi(p))) << "ffmpeg " << p << " still runs";
  EXPECT_TRUE(child_processes().empty());
  if (c.trigger == Trigger::ChildRunning) EXPECT_FALSE(entries(pids).empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryCheckpoint, StopTest,
    ::testing::Values(StopCase{"BeforeStageIn", Trigger::LogLine, "─── Staging input", "", true, false},
                      StopCase{"InsideStageIn", Trigger::Phase, "stage_in", "", true, false},
                      StopCase{"WhileExtracting", Trigger::ChildRunning, "", "stall", false, false},
                      StopCase{"AfterExtraction", Trigger::LogLine, "  4 of 4 segment(s) extracted", "", false, false},
                      StopCase{"BeforeJoin", Trigger::LogLine, "─── Concatenation", "", false, false},
                      StopCase{"WhileJoining", Trigger::ChildRunning, "", "stall-join", false, false},
                      StopCase{"BeforeRename", Trigger::LogLine, "─── Rename", "", false, false},
                      StopCase{"DuringRename", Trigger::Phase, "rename", "", false, false},
                      StopCase{"BeforeStageOut", Trigger::LogLine, "─── Copying", "", false, true},
                      StopCase{"InsideStageOut", Trigger::Phase, "stage_out", "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A fake ffmpeg that records what it was given and writes what the job expects: sparse
// segments (2200 MB for card channel 0, 1 MB otherwise) and sparse joined files holding them.
class RecordingFfmpegTest : public ForwardJobTest {
 protected:
  void SetUp() override {
    fs::create_directories(root / "calls");
    fs::create_directories(root / "running");
    write_script(res / "resources" / "ffmpeg" / "ffmpeg", fmt::format(R"(calls='{}'
running='{}'
n=$(mktemp "$calls/call-XXXXXX")
printf '%s\n' "$@" > "$n"
readlink /proc/self/fd/0 > "$n.stdin"
touch "$running/$$"
ls "$running" | wc -l > "$n.concurrent"
for last; do :; done
# Pieces and joined tracks: a mono float WAV header whose length is unset, so the file's size counts.
printf 'RIFF\000\000\000\000WAVEfmt \020\000\000\000\003\000\001\000\200\273\000\000\000\356\002\000\004\000\040\000data\000\000\000\000' > "$last"
case "$6" in
  pan=1c\|c0=c0) truncate -s 2200M "$last" ;;
  pan=*) truncate -s 1M "$last" ;;
  # The joined track holds every sample byte of the listed pieces.
  *) size=44
     while IFS= read -r l; do p=${{l#file \'}}; p=${{p%\'}}; size=$((size + $(stat -c %s "$p") - 44)); done < "$8"
     truncate -s "$size" "$last" ;;
esac
sleep 0.2
rm -f "$running/$$"
)",
                                                                       (root / "calls").string(),
                                                                       (root / "running").string()));
    ffmpeg_path = (res / "resources" / "ffmpeg" / "ffmpeg").string();
  }

  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    for (auto& name : entries(root / "calls")) {
      if (name.find('.') != std::string::npos) continue;
      std::ifstream in(root / "calls" / name);
      std::vector<std::string> args;
      for (std::string l; std::getline(in, l);) args.push_back(l);
      out.push_back(args);
    }
    return out;
  }
};

TEST_F(RecordingFfmpegTest, ExactRunsBoundedParallelismAndRf64ForBigTracks) {
  make_card_file(card / "00000001.WAV", 2, 0.1);
  make_card_file(card / "00000002.WAV", 2, 0.1);
  make_card_file(card / "00000003.WAV", 2, 0.1);
  Json end = run(params({"Big", "Small"}));
  ASSERT_EQ(end["type"], "complete") << end.dump();

  std::vector<std::vector<std::string>> extractions, joins;
  for (auto& c : calls()) (c.size() > 3 && c[3] == "concat" ? joins : extractions).push_back(c);
  ASSERT_EQ(extractions.size(), 6u);
  ASSERT_EQ(joins.size(), 2u);
  // Pieces are built in a marked folder inside the output folder, never under names of their own there.
  const fs::path build = fs::path(extractions[0].back()).parent_path();
  EXPECT_EQ(build.parent_path(), out);
  EXPECT_EQ(build.filename().string().rfind(".stemcrd-", 0), 0u) << build;
  std::set<std::vector<std::string>> expected_extractions;
  for (const char* take : {"00000001", "00000002", "00000003"})
    for (std::size_t slot : {0, 1})
      expected_extractions.insert(extraction_args(card / fmt::format("{}.WAV", take), slot,
                                                  build / fmt::format("{}-{:02}.tmp", take, slot + 1)));
  EXPECT_EQ(std::set<std::vector<std::string>>(extractions.begin(), extractions.end()), expected_extractions);
  // Three 2200 MB pieces pass 4 GiB: that track is written as RF64; the small one keeps the plain arguments.
  std::set<std::vector<std::string>> expected_joins{
      join_args(build / "filelist_00.txt", build / "TRACK-01.tmp", true),
      join_args(build / "filelist_01.txt", build / "TRACK-02.tmp", false)};
  EXPECT_EQ(std::set<std::vector<std::string>>(joins.begin(), joins.end()), expected_joins);

  std::size_t most = 0;
  for (auto& name : entries(root / "calls")) {
    if (name.ends_with(".stdin")) EXPECT_EQ(read_text(root / "calls" / name), "/dev/null\n");
    if (name.ends_with(".concurrent")) most = std::max<std::size_t>(most, std::stoul(read_text(root / "calls" / name)));
  }
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 2u);  // the worker count
  EXPECT_EQ(entries(out), (std::vector<std::string>{"Big.wav", "Small.wav"}));
}

// A card file whose name holds a line break cannot go into the join's list file: the
// join is refused with a clear line rather than letting the name add list entries.
TEST_F(RecordingFfmpegTest, JoinRefusesPathsWithLineBreaks) {
  make_card_file(card / "00000001.WAV", 2, 0.1);
  make_card_file(card / "A\nfile '00000001-01.wav'.WAV", 2, 0.1);
  Json end = run(params({"Kick"}));
  ASSERT_EQ(end["type"], "error") << end.dump();
  EXPECT_EQ(end["message"], "Concatenation failed for all tracks.");
  bool found = false;
  for (auto& l : shell.log_lines())
    found = found || l.rfind("  ERROR concatenating 'Kick': the path of a piece holds a line break", 0) == 0;
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

// Not enough room for a copy of a slow card: the job asks for the user's permission, runs
// directly once given (at most two children reading the card), and reports a shortage.
TEST_F(ForwardJobTest, StorageDecisions) {
  make_card_file(card / "00000001.WAV", 8, 0.25);
  vols.volumes = {{"/", false, false}, {card.string(), true, false}};
  env.worker_count = 4;
  struct Case {
    const char* name;
    std::uint64_t free;
    bool allow_direct;
    std::string outcome;
  } cases[] = {
      {"direct needs permission", 200000, false,
       "There isn't enough free space to make a temporary copy of the SD card. Start the conversion again and choose "
       "“Convert from SD Card”."},
      {"direct allowed", 200000, true, "complete"},
      {"no room at all", 1000, true,
       "Not enough disk space — need 0.1 MB more on the output drive. Free up space or choose a different output folder."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh({out});
    vols.free = c.free;
    ConversionParams p = params({"", "Kick"});
    p.allow_direct = c.allow_direct;
    Json end = run(p);
    if (c.outcome == "complete") {
      ASSERT_EQ(end["type"], "complete") << end.dump();
      EXPECT_TRUE(has_line(fmt::format(
          "  Staging:  none, reading the input folder directly (not enough space for a temporary copy)  "
          "(stage_in=false stage_out=false, scratch: {})",
          out.string())));
      EXPECT_TRUE(has_line("─── Extraction (1 segments across 1 tracks, 2 workers) ───"));
      expect_track(out / "Kick.wav", 1, 0.25);
    } else {
      ASSERT_EQ(end["type"], "error");
      EXPECT_EQ(end["message"], c.outcome);
      EXPECT_EQ(entries(out), std::vector<std::string>{});
    }
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  }
}

}  // namespace

namespace {

// One failed run is a job line and the job goes on; when every run of a phase fails the
// job ends with that phase's message.
TEST_F(ForwardJobTest, FfmpegFailures) {
  make_card_file(card / "00000001.WAV", 2, 0.1);
  std::string real = real_ffmpeg();
  fs::path fake = res / "resources" / "ffmpeg" / "ffmpeg";
  ffmpeg_path = fake.string();
  struct Case {
    const char* name;
    std::string script;
    std::string line;
    std::string message;
  } cases[] = {
      {"extraction exits with an error", "printf 'one\\n\\n  two\\nthree\\n' >&2\nexit 1\n",
       "  ERROR extracting 00000001.WAV ch.01: FFmpeg extraction failed (ch.1):\n    one\n      two\n    three",
       "All extractions failed. Check that the input files are valid WAV recordings and that FFmpeg can write to the "
       "output folder."},
      {"extraction writes nothing", "exit 0\n", "  ERROR extracting 00000001.WAV ch.01: FFmpeg produced empty output for ch.1",
       "All extractions failed. Check that the input files are valid WAV recordings and that FFmpeg can write to the "
       "output folder."},
      {"join exits with an error",
       fmt::format("if [ \"$4\" = concat ]; then echo 'bad list' >&2; exit 1; fi\nexec '{}' \"$@\"\n", real),
       "  ERROR concatenating 'Kick': FFmpeg concat failed:\n    bad list", "Concatenation failed for all tracks."},
      {"join stalls", fmt::format("if [ \"$4\" = concat ]; then exec sleep 30; fi\nexec '{}' \"$@\"\n", real),
       "  ERROR concatenating 'Kick': FFmpeg stalled (no progress for the watchdog window)",
       "Concatenation failed for all tracks."},
      // A finished run whose file cannot take its final name (a folder stands there).
      {"segment cannot be named",
       fmt::format("for last; do :; done\nif [ \"$4\" = concat ]; then exec '{}' \"$@\"; fi\n"
                   "'{}' \"$@\" || exit\nmkdir \"${{last%.tmp}}.wav\"\n",
                   real, real),
       "  ERROR extracting 00000001.WAV ch.01: Failed to copy temp file to {build}/00000001-01.wav: Is a directory "
       "(os error 21) (rename: Is a directory (os error 21))",
       "All extractions failed. Check that the input files are valid WAV recordings and that FFmpeg can write to the "
       "output folder."},
      {"joined track cannot be named",
       fmt::format("for last; do :; done\nif [ \"$4\" != concat ]; then exec '{}' \"$@\"; fi\n"
                   "'{}' \"$@\" || exit\nmkdir \"${{last%.tmp}}.wav\"\n",
                   real, real),
       "  ERROR concatenating 'Kick': Failed to copy temp file to {build}/TRACK-01.wav: Is a directory (os error 21) "
       "(rename: Is a directory (os error 21))",
       "Concatenation failed for all tracks."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(fake, c.script);
    // A window short enough for the stall, long enough that a real extraction on a busy machine is not taken for one.
    set_default_watchdog_config({std::string(c.name) == "join stalls" ? std::chrono::milliseconds(10000)
                                                                       : std::chrono::milliseconds(60000)});
    shell.clear();
    Json end = run(params({"Kick"}));
    ASSERT_EQ(end["type"], "error") << end.dump();
    EXPECT_EQ(end["message"], c.message);
    // {build}: the run's marked build folder inside the output folder.
    auto at = c.line.find("{build}");
    bool found = false;
    for (auto& l : shell.log_lines()) {
      if (at == std::string::npos) {
        found = found || l == c.line;
        continue;
      }
      std::string head = c.line.substr(0, at) + (out / ".stemcrd-").string(), tail = c.line.substr(at + 7);
      found = found || (l.rfind(head, 0) == 0 && l.ends_with(tail) && l.size() == head.size() + 36 + tail.size());
    }
    EXPECT_TRUE(found) << c.line;
    // No temporary file of a failed run stays.
    for (auto& e : entries(out)) EXPECT_FALSE(e.ends_with(".tmp")) << e;
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_TRUE(child_processes().empty());
  }
  set_default_watchdog_config({});
}

}  // namespace
