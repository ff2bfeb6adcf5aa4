/*
 * Checks the input-card scan, the WAV header probes, the ffmpeg argument lists, track-name
 * sanitising, worker counts, parameter decoding and event JSON against exact expected values. The
 * helpers build little-endian PCM WAV headers byte by byte, so each case controls every header
 * field. The scan and probe tests write such headers into a fresh TempDir and read them back
 * through the functions under test. The frame tests instead have ffmpeg produce RIFF and RF64
 * files and then truncate them.
 */
#include <gtest/gtest.h>

#include "conversion/events.h"
#include "conversion/job.h"
#include "conversion/params.h"
#include "conversion/scan.h"
#include "commands/decode.h"
#include "support.h"

using namespace stemcard;
using convtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Appends `v` as four bytes, least significant first; for example 0x01020304 becomes 04 03 02 01.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Same little-endian order on two bytes: low byte, then high byte.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// A WAV header with an optional chunk before "data"; the data itself is not written.
std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t data_size,
                       const std::string& extra_id = "", std::uint32_t extra_size = 0) {
  std::string s = "RIFF";
  // The RIFF size stays 0, yet the first test still counts such files as valid, so the scan does
  // not depend on this field.
  put32(s, 0);
  s += "WAVE";
  s += "fmt ";
  put32(s, 16);
  // Format tag 1 (integer PCM) with a 16-byte fmt body, the shortest canonical form.
  put16(s, 1);
  put16(s, channels);
  put32(s, rate);
  // Byte rate; for 2 channels at 48000 Hz and 32 bits this is 48000 * 2 * 32 / 8 = 384000.
  put32(s, rate * channels * bits / 8);
  // Block align, in bytes per frame; with 1 channel of 4 bits it is 4 / 8 = 0, which the "under a
  // byte per sample" case relies on.
  put16(s, static_cast<std::uint16_t>(channels * bits / 8));
  put16(s, bits);
  if (!extra_id.empty()) {
    s += extra_id;
    put32(s, extra_size);
    // An odd chunk size is followed by one pad byte, so a size of 7 writes 8 filler bytes before
    // "data".
    s += std::string(extra_size + (extra_size & 1), 'x');
  }
  s += "data";
  // Only the declared size is written; callers append any sample bytes themselves.
  put32(s, data_size);
  return s;
}

// Creates or truncates the file in binary mode; an empty string leaves a zero-byte file.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(CardScan, SortsSkipsAndIgnores) {
  TempDir d;
  // One frame of sample data: 2 channels of 4 bytes each make 8 bytes, so the file is non-empty
  // and well-formed.
  std::string riff = wav_header(2, 48000, 32, 8) + std::string(8, '\0');
  write(d / "00000002.WAV", riff);
  write(d / "00000001.WAV", riff);
  // Matching is case-sensitive: this file must appear in none of the three result lists.
  write(d / "00000003.wav", riff);   // lower case: not a card file
  write(d / "NOTES.TXT", "x");
  write(d / "._00000001.WAV", riff);  // hidden
  // A leading dot marks the file hidden before any header check, even though the name is just the
  // extension.
  write(d / ".WAV", riff);            // four bytes, hidden
  write(d / "00000004.WAV", "");      // zero bytes
  // Only the first four bytes differ from the valid file, so the header check rejects it on the
  // RIFF tag alone.
  write(d / "RIFX.WAV", "RIFX" + riff.substr(4));
  // Eleven bytes, which is shorter than the header the scan reads.
  write(d / "SHORT.WAV", "RIFF1234WAV");
  // A folder whose name ends in .WAV is reported with the header reason rather than raising an
  // error.
  fs::create_directory(d / "FOLDER.WAV");

  CardScan s = scan_input_folder(d.path());
  // The valid list comes back sorted by name even though 00000002 was written first.
  ASSERT_EQ(s.valid.size(), 2u);
  EXPECT_EQ(s.valid[0].filename(), "00000001.WAV");
  EXPECT_EQ(s.valid[1].filename(), "00000002.WAV");
  ASSERT_EQ(s.zero_byte.size(), 1u);
  EXPECT_EQ(s.zero_byte[0].filename(), "00000004.WAV");
  std::map<std::string, std::string> skipped;
  // Keyed by file name so the comparison ignores the order of `skipped`; NOTES.TXT and the
  // lower-case file must be silently absent.
  for (auto& [p, r] : s.skipped) skipped[p.filename().string()] = r;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"._00000001.WAV", "system/hidden file"},
                                                          {".WAV", "system/hidden file"},
                                                          {"RIFX.WAV", "invalid WAV header"},
                                                          {"SHORT.WAV", "invalid WAV header"},
                                                          {"FOLDER.WAV", "invalid WAV header"}}));
}

TEST(CardScan, UnlistableFolder) {
  try {
    // The message carries the quoted path, the OS error text and its errno number.
    scan_input_folder("/nonexistent/card");
    // Reached only if the call returns instead of throwing.
    FAIL();
  } catch (const ScanError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot access input directory '/nonexistent/card': No such file or directory (os error 2)");
  }
}

TEST(WavProbe, Durations) {
  TempDir d;
  // 250 s comes from 1536000000 data bytes / (48000 Hz * 32 channels * 4 bytes) = 1536000000 /
  // 6144000. Zero data, a zero rate or a zero block align each give no duration, and the odd LIST
  // chunk is found only if its pad byte is skipped. The last case keeps a valid header from byte
  // 20 on, so only the fmt size field is wrong.
  struct Case {
    std::string bytes;
    std::optional<double> seconds;
  } cases[] = {
      {wav_header(32, 48000, 32, 1536000000u), 250.0},
      {wav_header(32, 48000, 32, 1536000000u, "LIST", 7), 250.0},  // odd chunk: padded
      {wav_header(1, 48000, 4, 48000), std::nullopt},               // under a byte per sample
      {wav_header(1, 48000, 32, 0), std::nullopt},
      {wav_header(2, 0, 16, 100), std::nullopt},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), std::nullopt},    // cut short
      {std::string("RIFF\0\0\0\0WAVEfmt \xf0\xff\xff\xff", 20) + wav_header(2, 48000, 32, 8).substr(20),
       std::nullopt},  // a damaged fmt size: no giant read
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets its own file, named by its index, and the index is streamed into any failure
    // message.
    fs::path p = d / fmt::format("{}.WAV", i);
    write(p, cases[i].bytes);
    EXPECT_EQ(probe_wav_duration(p), cases[i].seconds) << i;
  }
}

TEST(WavProbe, ReadsWhatFfmpegWrites) {
  TempDir d;
  fs::path p = d / "take.WAV";
  // Eight channels of 32-bit PCM at 48 kHz for half a second, produced by ffmpeg rather than by
  // the helpers above.
  convtest::make_card_file(p, 8, 0.5);
  auto f = probe_wav_format(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 8);
  EXPECT_EQ(f->sample_rate, 48000u);
  EXPECT_EQ(f->bits_per_sample, 32);
  EXPECT_DOUBLE_EQ(*probe_wav_duration(p), 0.5);
  // A joined track past 4 GiB is written as RF64; its length still reads from the ds64 chunk.
  fs::path rf = d / "rf64.wav";
  // "-rf64 always" forces the RF64 form on a small file, so the ds64 path is exercised without
  // writing gigabytes.
  ASSERT_EQ(convtest::run({"ffmpeg", "-hide_banner", "-y", "-i", p.string(), "-c", "copy", "-f", "wav", "-rf64",
                           "always", rf.string()}),
            0);
  // value_or(-1) turns a missing result into a failed comparison instead of dereferencing an empty
  // optional.
  EXPECT_DOUBLE_EQ(probe_wav_duration(rf).value_or(-1), 0.5);
}

// A joined track is checked by its frames: only what the file holds counts, whatever its
// header states, in RIFF and RF64 alike and with the sizes of a header never finalised.
TEST(WavProbe, FramesCountWhatTheFileHolds) {
  TempDir d;
  fs::path take = d / "take.WAV";
  // 0.5 s * 48000 Hz = 24000 frames; each frame is 2 channels * 4 bytes = 8 bytes.
  convtest::make_card_file(take, 2, 0.5);  // 24000 frames of 8 bytes
  struct Case {
    const char* name;
    std::vector<std::string> form;  // ffmpeg output options
    bool streamed;                  // written to a pipe: the header keeps its placeholder sizes
    // The expected frame counts follow from the cut: 96000 bytes are 12000 frames, so 12000 of
    // 24000 remain. With 96003 bytes cut, the last remaining frame is 3 bytes short, so only 11999
    // whole frames count.
    std::int64_t cut;               // bytes taken off the end
    std::uint64_t frames;
  } cases[] = {
      {"RIFF", {}, false, 0, 24000},
      {"RIFF cut short", {}, false, 96000, 12000},
      {"RIFF cut inside a frame", {}, false, 96003, 11999},
      {"RIFF never finalised, cut short", {}, true, 96000, 12000},
      {"RF64", {"-rf64", "always"}, false, 0, 24000},
      {"RF64 cut short", {"-rf64", "always"}, false, 96000, 12000},
      {"RF64 never finalised, cut short", {"-rf64", "always"}, true, 96000, 12000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = d / "joined.wav";
    // Paths are wrapped in single quotes because the command goes through the shell.
    std::string cmd = fmt::format("ffmpeg -v error -y -i '{}' -c copy -f wav", take.string());
    for (auto& o : c.form) cmd += " " + o;
    // On a pipe ffmpeg cannot seek back, so the header keeps its placeholder sizes; the shell
    // redirect still puts the bytes into the file.
    cmd += c.streamed ? fmt::format(" - > '{}'", p.string()) : fmt::format(" '{}'", p.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Truncation happens after ffmpeg has written the file, so the header still describes the full
    // length.
    fs::resize_file(p, fs::file_size(p) - c.cut);
    EXPECT_EQ(probe_wav_frames(p), c.frames);
  }
  // A data size one past the file's end.
  fs::path p = d / "past.wav";
  // The header claims 801 data bytes but only 800 follow, so the count is 800 / 8 = 100 frames.
  write(p, wav_header(2, 48000, 32, 8 * 100 + 1) + std::string(8 * 100, '\0'));
  EXPECT_EQ(probe_wav_frames(p), 100u);
}

TEST(ConcatList, QuotesAndRefusesLineBreaks) {
  // A single quote becomes '\'' (close, escaped quote, reopen), and the line ends in a newline.
  EXPECT_EQ(concat_list_line("/tmp/it's/a.wav"), std::optional<std::string>("file '/tmp/it'\\''s/a.wav'\n"));
  // A line break inside the path would end the list line and begin another entry, so no line is
  // produced at all.
  EXPECT_EQ(concat_list_line("/tmp/a\nfile '/etc/passwd'.wav"), std::nullopt);
  EXPECT_EQ(concat_list_line("/tmp/a\r.wav"), std::nullopt);
}

TEST(FfmpegArgs, ExactLists) {
  // Channel index 0 selects c0 through the pan filter; the output is mono 32-bit float WAV.
  EXPECT_EQ(extraction_args("/c/00000001.WAV", 0, "/o/00000001-01.tmp"),
            (std::vector<std::string>{"-hide_banner", "-y", "-i", "/c/00000001.WAV", "-filter_complex", "pan=1c|c0=c0",
                                      "-acodec", "pcm_f32le", "-ac", "1", "-f", "wav", "/o/00000001-01.tmp"}));
  EXPECT_EQ(join_args("/o/filelist_00.txt", "/o/TRACK-01.tmp", false),
            (std::vector<std::string>{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", "/o/filelist_00.txt",
                                      "-c", "copy", "-f", "wav", "/o/TRACK-01.tmp"}));
  // The flag only inserts "-rf64 auto" before the output path; everything else matches the plain
  // join.
  EXPECT_EQ(join_args("/o/l.txt", "/o/T.tmp", true),
            (std::vector<std::string>{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", "/o/l.txt", "-c",
                                      "copy", "-f", "wav", "-rf64", "auto", "/o/T.tmp"}));
  // A path that is not UTF-8 goes as an empty argument.
  EXPECT_EQ(extraction_args("/c/\xff.WAV", 3, "/o/x.tmp")[3], "");
}

TEST(SafeNames, StayInsideTheFolder) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {{"Kick", "Kick"},       {"a/b", "a_b"},     {"..", "__"}, {".", "_"},
               {"...", "..."},         {"../x", ".._x"},   {"Kick In", "Kick In"}};
  for (auto& c : cases) EXPECT_EQ(safe_track_file_name(c.in), c.out) << c.in;
  // The explicit length of 3 keeps the embedded NUL inside the string.
  EXPECT_EQ(safe_track_file_name(std::string("a\0b", 3)), "a_b");
}

TEST(WorkerCount, Bounds) {
  // The cases fit one fewer than the given count, kept between 1 and 8: 4 gives 3, 9 gives 8, 64
  // stays at 8, and 0 to 2 give 1.
  EXPECT_EQ(extraction_worker_count_for(0), 1u);
  EXPECT_EQ(extraction_worker_count_for(1), 1u);
  EXPECT_EQ(extraction_worker_count_for(2), 1u);
  EXPECT_EQ(extraction_worker_count_for(4), 3u);
  EXPECT_EQ(extraction_worker_count_for(9), 8u);
  EXPECT_EQ(extraction_worker_count_for(64), 8u);
  // The machine-dependent form is only checked against its lower bound.
  EXPECT_GE(extraction_worker_count(), 1u);
}

TEST(ConversionParamsReader, Forms) {
  // An object is decoded by field names and the unknown "extra" is ignored; an array is read in
  // field order. A missing sixth element leaves allow_direct false.
  auto ok = decode_conversion_params(Json::parse(
      R"({"input_dir":"/in","output_dir":"/out","track_list":["a",""],"channel_prefix":true,"ffmpeg_path":"/f","extra":1})"));
  EXPECT_EQ(ok.input_dir, "/in");
  EXPECT_EQ(ok.track_list, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(ok.channel_prefix);
  EXPECT_FALSE(ok.allow_direct);
  auto arr = decode_conversion_params(Json::parse(R"(["/i","/o",[],false,"/f",true])"));
  EXPECT_TRUE(arr.allow_direct);
  EXPECT_FALSE(decode_conversion_params(Json::parse(R"(["/i","/o",[],false,"/f"])")).allow_direct);

  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"input_dir":"/in","output_dir":"/out","track_list":[],"channel_prefix":true})", "missing field `ffmpeg_path`"},
      {R"({"input_dir":"/in","output_dir":"/out","track_list":[],"channel_prefix":1,"ffmpeg_path":"/f"})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["/i","/o",[]])", "missing field `channel_prefix`"},
      {R"("x")", "invalid type: string \"x\", expected struct ConversionParams"},
  };
  for (auto& b : bad) {
    try {
      decode_conversion_params(Json::parse(b.json));
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
      ADD_FAILURE() << b.json;
    } catch (const decode::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(ConversionEvents, Json) {
  ProgressInfo plain;
  plain.percent = 2.0f;
  plain.step = "Extracting 4 segment(s) across 2 track(s)…";
  // Unset optional fields are left out, and a whole float percent still prints with ".0".
  EXPECT_EQ(dump_json(conversion_event::progress(plain)),
            R"({"type":"progress","percent":2.0,"step":"Extracting 4 segment(s) across 2 track(s)…"})");
  ProgressInfo full;
  full.percent = 91.8f;
  full.step = "s";
  full.eta_seconds = 1.25;
  full.bytes_done = 5;
  full.bytes_total = 10;
  full.phase = "stage_out";
  EXPECT_EQ(dump_json(conversion_event::progress(full)),
            R"({"type":"progress","percent":91.8,"step":"s","eta_seconds":1.25,"bytes_done":5,"bytes_total":10,"phase":"stage_out"})");
  ProgressInfo nan;
  nan.percent = std::nanf("");
  // A NaN percent becomes JSON null instead of an invalid number.
  EXPECT_EQ(dump_json(conversion_event::progress(nan)), R"({"type":"progress","percent":null,"step":""})");
  // The aggregate order matches the JSON keys, and a nullopt audio length becomes null.
  ConversionStats s{3, 1, 2, 1.5, 100, std::nullopt};
  EXPECT_EQ(dump_json(conversion_event::complete(s)),
            R"({"type":"complete","stats":{"files_processed":3,"zero_byte_skipped":1,"tracks_created":2,"elapsed_seconds":1.5,"converted_size_bytes":100,"audio_length_seconds":null}})");
  EXPECT_EQ(dump_json(conversion_event::stopped()), R"({"type":"stopped"})");
  EXPECT_EQ(dump_json(conversion_event::started(2, 3)), R"({"type":"started","total_wav_files":2,"named_tracks":3})");
  EXPECT_EQ(dump_json(conversion_event::error("bad")), R"({"type":"error","message":"bad"})");
  // Text from disk or ffmpeg need not be UTF-8: it is made valid, not refused.
  EXPECT_EQ(dump_json(conversion_event::log("a\xff")), "{\"type\":\"log\",\"message\":\"a\xEF\xBF\xBD\"}");
  // The invalid byte is replaced by U+FFFD (EF BF BD in UTF-8), so the event is still emitted as
  // valid JSON.
  EXPECT_EQ(dump_json(conversion_event::error("b\xff")), "{\"type\":\"error\",\"message\":\"b\xEF\xBF\xBD\"}");
}
