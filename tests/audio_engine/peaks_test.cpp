// Waveform peaks and their cache file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include "audio_engine/helpers.h"
#include "audio_engine/peaks.h"
#include "support/child.h"
#include "track_mappings/harness.h"

using namespace stemcard;
using namespace mixer_test;
namespace fs = std::filesystem;

namespace {
// Turns a PeaksError into its message in err and an empty vector, so table rows can compare error
// text and result together. err is cleared first, so a success after a failed row reads as "". Any
// other exception type still escapes.
std::vector<float> peaks_or_error(const fs::path& p, std::uint64_t t, std::uint64_t a, std::uint64_t b, std::string& err) {
  err.clear();
  try {
    return compute_peaks(p, t, a, b);
  } catch (const PeaksError& e) {
    err = e.what();
    return {};
  }
}

// std::to_string prints six decimals, so {1.0f, 0.0f} becomes "[1.000000,0.000000]". A comma is
// added only once s holds more than the opening bracket.
std::string peaks_text(const std::vector<float>& v) {
  std::string s = "[";
  for (float x : v) s += (s.size() > 1 ? "," : "") + std::to_string(x);
  return s + "]";
}

// A call that may block forever, in a child killed after a few seconds.
std::optional<std::string> in_child(const std::function<std::string()>& fn) {
  // The calls below compare the result with a string, so a child that gives no answer in time
  // fails the check rather than stalling the suite.
  return stemcard::testing::answer_in_child(fn, std::chrono::seconds(5));
}
}  // namespace

TEST(Peaks, HeaderErrorsAndEmptyRanges) {
  stores_test::TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t total, from, to;
    std::string error;
    // Defaults to 0, so every error row also expects an empty vector.
    std::size_t answer_len = 0;
  };
  // Has the RIFF magic and a size, then a form type other than WAVE.
  Bytes riff_not_wave = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '};
  const std::vector<Case> cases = {
      {"not RIFF", Bytes(64, 'x'), 16, 0, 4, "Not a RIFF file"},
      {"not WAVE", riff_not_wave, 16, 0, 4, "Not a WAVE file"},
      {"no data chunk", wav_bytes({{"fmt ", fmt_body(1, 8000, 16)}}), 16, 0, 4, "data chunk not found"},
      {"from = to", Bytes(1, 'x'), 16, 4, 4, "", 0},
      {"no bins", Bytes(1, 'x'), 0, 0, 4, "", 0},
      {"8-bit is zeros", simple_wav(1, 8000, 8, Bytes(100, 255)), 16, 2, 7, "", 5},
      {"too many bins", simple_wav(1, 8000, 16, pcm16({1})), kMaxPeakBins + 1, 0, 4,
       "Too many peak bins requested: at most 65536 can be computed"},
      {"too wide a range", simple_wav(1, 8000, 16, pcm16({1})), 16, 0, kMaxPeakBins + 1,
       "Too many peak bins requested: at most 65536 can be computed"},
  };
  // Each row rewrites the same path. The one-byte files in the empty-range rows show that those
  // ranges are answered before any header is read.
  for (const Case& c : cases) {
    fs::path p = dir.path() / "x.wav";
    write_file(p, c.file);
    std::string err;
    auto got = peaks_or_error(p, c.total, c.from, c.to, err);
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(got.size(), c.answer_len) << c.name;
    // Only the 8-bit row returns values, and 8-bit data always yields zeros.
    for (float v : got) EXPECT_EQ(v, 0.0f) << c.name;
  }
  std::string err;
  peaks_or_error(dir.path() / "missing.wav", 4, 0, 1, err);
  EXPECT_EQ(err, "No such file or directory (os error 2)");
  // With from == to, even a missing file gives no error, so an empty range never opens the file.
  EXPECT_TRUE(peaks_or_error(dir.path() / "missing.wav", 4, 1, 1, err).empty());
  EXPECT_EQ(err, "");
}

TEST(Peaks, BinsOfSixteenBitMono) {
  stores_test::TempDir dir;
  std::vector<std::int16_t> s(4096, 0);
  s[0] = 1000;
  s[1] = -3000;
  s[2] = 500;
  s[4094] = 16384;
  s[4095] = -32768;
  fs::path p = dir.path() / "x.wav";
  // An extensible 40-byte fmt chunk and a LIST chunk before data, as ffmpeg writes them.
  write_file(p, wav_bytes({{"fmt ", [] {
                              // Format tag 0xfffe, padded to 40 bytes, so the header walk must
                              // skip by the chunk's stated size rather than assume 16.
                              Bytes b = fmt_body(1, 48000, 16, 0xfffe);
                              b.resize(40, 0);
                              return b;
                            }()},
                           {"LIST", Bytes(27, 'i')},
                           {"data", pcm16(s)}}));
  // 4096 frames over 2048 bins gives two frames per bin. Bin 0 is max(|1000|, |-3000|) / 32768.
  // Bin 2047 holds frames 4094 and 4095, and |-32768| / 32768 = 1.0.
  auto all = compute_peaks(p, 2048, 0, 2048);
  ASSERT_EQ(all.size(), 2048u);
  EXPECT_FLOAT_EQ(all[0], 3000.0f / 32768.0f);  // frames 0 and 1
  EXPECT_FLOAT_EQ(all[1], 500.0f / 32768.0f);
  EXPECT_FLOAT_EQ(all[2047], 1.0f);
  // In eight ranges of 256 the same values come out.
  std::vector<float> joined;
  // Computing disjoint ranges and joining them must match the single full call, bin for bin.
  for (std::uint64_t a = 0; a < 2048; a += 256) {
    auto part = compute_peaks(p, 2048, a, a + 256);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, all);
  // toBin beyond totalBins: the last frames land in bin totalBins - 1, later slots stay 0.
  auto tail = compute_peaks(p, 2048, 2046, 2050);
  // Slot 0 is bin 2046 (frames 4092 and 4093, both zero), and slot 1 is bin 2047.
  EXPECT_EQ(tail, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}));
  // fromBin beyond totalBins: zeros, no read past the data.
  EXPECT_EQ(compute_peaks(p, 2048, 3000, 3002), (std::vector<float>{0.0f, 0.0f}));
}

TEST(Peaks, FewerFramesThanBinsAndSampleWidths) {
  stores_test::TempDir dir;
  fs::path p = dir.path() / "x.wav";
  std::vector<std::int16_t> s(10);
  for (int i = 0; i < 10; ++i) s[i] = static_cast<std::int16_t>((i + 1) * 1000);
  write_file(p, simple_wav(1, 8000, 16, pcm16(s)));
  // 10 frames over 2048 bins leaves most bins at 0. Each frame lands alone, in bins 0, 204, 409
  // and so on up to 1843.
  auto got = compute_peaks(p, 2048, 0, 2048);
  // F = 10 / 2048: frame f lands in bin floor(f / F).
  for (int f = 0; f < 10; ++f) EXPECT_FLOAT_EQ(got[static_cast<std::size_t>(std::floor(f / (10.0 / 2048)))], (f + 1) * 1000 / 32768.0f) << f;
  // The sum proves no frame was dropped or counted twice: 1000 + 2000 + ... + 10000 = 55000, over
  // 32768.
  float sum = 0;
  for (float v : got) sum += v;
  EXPECT_NEAR(sum, 55000 / 32768.0f, 1e-5);

  // 32-bit float stereo: largest absolute value over both channels; a NaN never wins.
  write_file(p, simple_wav(2, 8000, 32, f32le({0.25f, -0.5f, NAN, 0.125f})));
  // Frame 0 is (0.25, -0.5), giving 0.5. Frame 1 is (NaN, 0.125), giving 0.125.
  EXPECT_EQ(compute_peaks(p, 2, 0, 2), (std::vector<float>{0.5f, 0.125f}));
  // 24-bit: sign-extended.
  write_file(p, simple_wav(1, 8000, 24, Bytes{0x00, 0x00, 0x80, 0x00, 0x00, 0x40}));
  EXPECT_EQ(compute_peaks(p, 2, 0, 2), (std::vector<float>{1.0f, 0.5f}));
  // Data size stated beyond the file: the read fails.
  write_file(p, wav_bytes({{"fmt ", fmt_body(1, 8000, 16)}, {"data", pcm16({1, 2})}}, 4000));
  std::string err;
  peaks_or_error(p, 4, 0, 4, err);
  EXPECT_EQ(err, "failed to fill whole buffer");
}

TEST(PeaksCache, RoundTripAndFreshness) {
  stores_test::TempDir dir;
  fs::path wav = dir.path() / "Kick.wav";
  write_file(wav, simple_wav(1, 8000, 16, pcm16({1, 2})));
  // The extension is replaced by .peaks, or .peaks is appended when there is none. std::filesystem
  // sees ".wav" as a stem with no extension.
  EXPECT_EQ(peaks_cache_path(wav), dir.path() / "Kick.peaks");
  EXPECT_EQ(peaks_cache_path(dir.path() / "noext"), dir.path() / "noext.peaks");
  EXPECT_EQ(peaks_cache_path(dir.path() / ".wav"), dir.path() / ".wav.peaks");

  EXPECT_TRUE(try_load_cached_peaks(wav, 3).empty());  // no cache yet
  save_peaks_cache(wav, {0.5f, 0.25f, 1.0f});
  // Three bins take 16 bytes, and the empty save below takes 4. That leaves 4 bytes before the
  // data and 4 per float.
  EXPECT_EQ(stores_test::read_text(dir.path() / "Kick.peaks").size(), 16u);
  EXPECT_EQ(try_load_cached_peaks(wav, 3), (std::vector<float>{0.5f, 0.25f, 1.0f}));
  EXPECT_TRUE(try_load_cached_peaks(wav, 2).empty());  // another bin count
  // A bin count far beyond what the file holds is answered with "no cache".
  EXPECT_TRUE(try_load_cached_peaks(wav, 1ull << 40).empty());

  // The WAV file changed after the cache was written (one nanosecond is enough).
  struct stat cs{};
  ASSERT_EQ(::stat((dir.path() / "Kick.peaks").c_str(), &cs), 0);
  // Sets the WAV's modification time to the cache's plus 1 ns. A nanosecond field of 999999999
  // wraps to 0 and carries one second.
  timespec times[2] = {cs.st_atim, cs.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  if (times[1].tv_nsec == 0) times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), times, 0), 0);
  // A WAV modified after its cache makes the cache stale.
  EXPECT_TRUE(try_load_cached_peaks(wav, 3).empty());

  // A truncated cache reads as none.
  save_peaks_cache(wav, {});
  EXPECT_EQ(stores_test::read_text(dir.path() / "Kick.peaks"), std::string(4, '\0'));
  stores_test::write_text(dir.path() / "Kick.peaks", std::string("\x03\0\0\0\0\0\0\0", 8));
  // Eight bytes are fewer than the 16 that three bins need, so the cache reads as absent.
  EXPECT_TRUE(try_load_cached_peaks(wav, 3).empty());
}

TEST(PeaksCache, WritesOnlyBesideARegularWavAndNeverThroughALink) {
  stores_test::TempDir dir;
  fs::path wav = dir.path() / "Snare.WAV";
  write_file(wav, simple_wav(1, 8000, 16, pcm16({1})));
  fs::path victim = dir.path() / "victim.txt";
  stores_test::write_text(victim, "keep me");
  // Snare.WAV reaches the link check rather than the extension check, so the .wav test ignores
  // case.
  fs::create_symlink(victim, dir.path() / "Snare.peaks");
  try {
    save_peaks_cache(wav, {1.0f});
    ADD_FAILURE() << "wrote through a symbolic link";
  } catch (const PeaksError& e) {
    EXPECT_STREQ(e.what(), "Too many levels of symbolic links (os error 40)");
  }
  // The failed save never opened the link's target.
  EXPECT_EQ(stores_test::read_text(victim), "keep me");

  stores_test::write_text(dir.path() / "notes.txt", "text");
  fs::create_directory(dir.path() / "dir.wav");
  // Covers a wrong extension, a missing file and a directory. Each is refused with the path in the
  // message, and no .peaks file appears.
  for (fs::path p : {dir.path() / "notes.txt", dir.path() / "missing.wav", dir.path() / "dir.wav"}) {
    try {
      save_peaks_cache(p, {1.0f});
      ADD_FAILURE() << p;
    } catch (const PeaksError& e) {
      EXPECT_EQ(std::string(e.what()), "A peaks cache is written only beside an existing .wav file: " + p.string());
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "notes.peaks"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.peaks"));
}

namespace {
// Frame by frame, as the bins are defined.
std::vector<float> reference_peaks(const std::vector<std::int16_t>& s, std::uint16_t ch, std::uint64_t T, std::uint64_t a,
                                   std::uint64_t b) {
  // Integer division drops any trailing partial frame. F is frames per bin and may be below 1.
  std::uint64_t frames = s.size() / ch;
  double F = static_cast<double>(frames) / static_cast<double>(T);
  std::vector<float> out(b - a, 0.0f);
  auto first = static_cast<std::uint64_t>(static_cast<double>(a) * F);
  // Only frames from floor(a*F) up to floor(b*F) are visited, capped at the frame count.
  auto last = std::min<std::uint64_t>(frames, static_cast<std::uint64_t>(static_cast<double>(b) * F));
  for (std::uint64_t f = first; f < last; ++f) {
    float peak = 0.0f;
    for (std::uint16_t c = 0; c < ch; ++c) peak = std::max(peak, std::fabs(s[f * ch + c] / 32768.0f));
    // A frame's bin is floor(f / F), capped at T - 1. For 77 frames, T = 2048, a = 1792: first =
    // floor(67.375) = 67, and frame 67 maps to bin 1782.
    std::uint64_t bin = std::min(T - 1, static_cast<std::uint64_t>(static_cast<double>(f) / F));
    // A bin before a goes into slot 0, as frame 67 above does, and a bin past b goes into the last
    // slot.
    std::uint64_t slot = bin < a ? 0 : std::min<std::uint64_t>(b - a - 1, bin - a);
    out[slot] = std::max(out[slot], peak);
  }
  return out;
}
}  // namespace

TEST(Peaks, SameAsTheFrameByFrameWalk) {
  stores_test::TempDir dir;
  fs::path p = dir.path() / "x.wav";
  std::uint32_t seed = 7;
  struct Case {
    std::size_t frames;
    std::uint16_t ch;
    std::uint64_t T, a, b;
  };
  for (const Case& c : {Case{100003, 1, 2048, 0, 2048}, Case{100003, 2, 2048, 256, 512}, Case{4097, 1, 3, 0, 3},
                        Case{77, 1, 2048, 1792, 2048}, Case{50000, 3, 997, 10, 1200}, Case{1, 1, 5, 0, 5}}) {
    std::vector<std::int16_t> s(c.frames * c.ch);
    // A fixed seed and update give the same samples on every run. The high bits become each
    // sample.
    for (auto& v : s) v = static_cast<std::int16_t>((seed = seed * 1103515245u + 12345u) >> 16);
    write_file(p, simple_wav(c.ch, 48000, 16, pcm16(s)));
    // The rows cover frames fewer than bins, three channels, 3 bins over 4097 frames, a single
    // frame, and ranges that start mid-way or pass T.
    EXPECT_EQ(compute_peaks(p, c.T, c.a, c.b), reference_peaks(s, c.ch, c.T, c.a, c.b)) << c.frames << " " << c.T;
  }
}

TEST(Peaks, RefusesAFrameNoWavCanHold) {
  stemcard::testing::TempDir dir;
  fs::path p = dir.path() / "x.wav";
  struct Case {
    const char* name;
    std::uint16_t channels, bits;
    Bytes data;
    std::int64_t stated = -1;  // the data chunk's stated size, when not the bytes given
    std::string answer;
  };
  // A WAV states its frame size in 16 bits: 65,535 bytes is the largest frame there is.
  Bytes loud24(65535, 0);
  // With T = 2 and one frame, F = 0.5: frame 0 fills bin 0 and bin 1 stays 0.
  loud24[2] = 0x80;  // the first sample of the only frame: -1.0
  // The frame size is channels times bits rounded to bytes. 21845 × 3 = 65535 and 65535 × 1 are
  // accepted. 16384 × 4 = 65536 and the others exceed 65535 and are refused before the huge stated
  // sizes are used.
  const std::vector<Case> cases = {
      {"44 bytes claiming 65535 channels of 65535 bits", 65535, 65535, {}, 0xFFFFFFFF,
       "Unsupported WAV format: 65535 channels of 65535 bits"},
      {"16384 channels of 32 bits", 16384, 32, Bytes(64, 0), 0x7FFFFFFF,
       "Unsupported WAV format: 16384 channels of 32 bits"},
      {"65535 channels of 9 bits", 65535, 9, Bytes(64, 0), 0x7FFFFFFF,
       "Unsupported WAV format: 65535 channels of 9 bits"},
      {"8 channels of 65535 bits", 8, 65535, Bytes(64, 0), 0x7FFFFFFF,
       "Unsupported WAV format: 8 channels of 65535 bits"},
      {"the largest frame, 21845 channels of 24 bits", 21845, 24, loud24, -1, "[1.000000,0.000000]"},
      {"65535 channels of 8 bits", 65535, 8, Bytes(65535 * 2, 0x7f), -1, "[0.000000,0.000000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p, wav_bytes({{"fmt ", fmt_body(c.channels, 48000, c.bits)}, {"data", c.data}}, c.stated));
    std::string err;
    auto got = peaks_or_error(p, 2, 0, 2, err);
    // The error is compared when there is one, otherwise the printed values, so one answer column
    // covers both outcomes.
    EXPECT_EQ(err.empty() ? peaks_text(got) : err, c.answer);
  }
}

TEST(Peaks, NeverBlockOnWhatIsNotARegularFile) {
  stemcard::testing::TempDir dir;
  fs::path wav = dir.path() / "Kick.wav";
  write_file(wav, simple_wav(1, 8000, 16, pcm16({1000, -2000})));
  fs::path fifo_wav = dir.path() / "pipe.wav";
  // Opening a FIFO to read blocks until a writer appears, so each compute runs in a child.
  ASSERT_EQ(::mkfifo(fifo_wav.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.wav");

  auto compute = [](const fs::path& p) {
    // Captures the path by value, so the closure does not depend on the outer lambda's argument.
    return [p] {
      std::string err;
      auto got = peaks_or_error(p, 2, 0, 2, err);
      return err.empty() ? peaks_text(got) : err;
    };
  };
  EXPECT_EQ(in_child(compute(fifo_wav)), "Not a regular file");
  EXPECT_EQ(in_child(compute(dir.path() / "folder.wav")), "Is a directory (os error 21)");
  // 1000 / 32768 = 0.030518 and 2000 / 32768 = 0.061035.
  EXPECT_EQ(in_child(compute(wav)), "[0.030518,0.061035]");

  // Whatever stands where the cache is expected, other than a regular file, reads as no cache.
  fs::path cache = dir.path() / "Kick.peaks";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(cache); }},
      {"link to a FIFO", [&] { fs::create_symlink(fifo_wav, cache); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove_all removes a symbolic link itself, not its target, so the FIFO from earlier
    // survives each round.
    fs::remove_all(cache);
    c.make();
    // Made after the WAV file, so only its kind keeps it from counting as current.
    EXPECT_EQ(in_child([&] { return peaks_text(try_load_cached_peaks(wav, 1)); }), "[]");
  }

  // Saving where a FIFO stands replaces the FIFO with the cache.
  fs::remove_all(cache);
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  EXPECT_EQ(in_child([&] {
              save_peaks_cache(wav, {0.5f});
              return peaks_text(try_load_cached_peaks(wav, 1));
            }),
            "[0.500000]");
  // symlink_status examines the entry itself, so this proves a regular file now stands there, not
  // a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
}

TEST(PeaksCache, SaveReplacesTheEntryAndLeavesNothingBehind) {
  stemcard::testing::TempDir dir;
  fs::path wav = dir.path() / "Bass.wav";
  write_file(wav, simple_wav(1, 8000, 16, pcm16({1})));
  fs::path cache = dir.path() / "Bass.peaks";

  // A cache file that is a hard link to another file: that file keeps its bytes.
  fs::path other = dir.path() / "other.txt";
  stores_test::write_text(other, "keep me");
  fs::create_hard_link(other, cache);
  // The other file keeps its bytes, so the save did not write into the shared file.
  save_peaks_cache(wav, {0.25f, 1.0f});
  EXPECT_EQ(stores_test::read_text(other), "keep me");
  EXPECT_EQ(try_load_cached_peaks(wav, 2), (std::vector<float>{0.25f, 1.0f}));

  // A failed save leaves neither a partial cache nor a temporary file.
  fs::remove(cache);
  // A directory at the cache path makes the save fail.
  fs::create_directory(cache);
  try {
    save_peaks_cache(wav, {0.5f});
    ADD_FAILURE() << "saved over a folder";
  } catch (const PeaksError& e) {
    EXPECT_STREQ(e.what(), "Is a directory (os error 21)");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // directory_iterator gives no set order, so the names are sorted before comparing. Bass.peaks
  // here is still the directory.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Bass.peaks", "Bass.wav", "other.txt"}));
}
