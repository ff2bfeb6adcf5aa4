/*
 * Tests the writer of a multichannel recording session. It covers FAT-style timestamps and hex
 * folder names, the 16-byte session name, the take header, how data is split into takes of whole
 * frames, and the session log with its 256-take limit. It also covers reserving a free session
 * folder and write_xlive_takes, which interleaves per-channel 32-bit sample readers into take
 * files, reports progress and honours a stop flag. Expected bytes come from sdtest helpers, and
 * errors are compared by the text of the thrown Failure.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "helpers.h"
#include "sd_session/xlive.h"

using namespace stemcard::sd_session;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

// A raw file of 32-bit samples v(i) = base + i, as a channel reader.
ChannelSource raw_source(const fs::path& p, std::int32_t base, std::uint32_t count, std::uint32_t declared) {
  // Each sample is the little-endian 32-bit pattern of base + i, so a negative base wraps to two's
  // complement.
  std::vector<std::uint8_t> b(count * 4);
  for (std::uint32_t i = 0; i < count; ++i) sdtest::put_le(b, i * 4, static_cast<std::uint32_t>(base + i), 4);
  sdtest::write_bytes(p, b);
  ChannelSource s;
  // declared may exceed count, which gives a reader whose file ends early. The 12-byte buffer fits
  // three 4-byte samples.
  s.reader = SampleReader::open(p, 0, declared, 12);  // a tiny buffer exercises refills
  return s;
}

// Returns the text of a thrown Failure, or a marker if fn returns normally; other exception types
// propagate.
std::string err_of(auto&& fn) {
  try {
    fn();
  } catch (const Failure& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(XliveFormat, FatTimestampAndFolderName) {
  EXPECT_EQ(fat_timestamp({2026, 3, 2, 13, 45, 10}), 0x5C626DA5u);
  EXPECT_EQ(hex8(0x5C626DA5u), "5C626DA5");
  // A year before 1980 gives a zero year field. What remains is month 1 at bit 21 and day 1 at bit
  // 16; the seconds field counts two-second units, so 1 second gives 0.
  EXPECT_EQ(fat_timestamp({1975, 1, 1, 0, 0, 1}), (1u << 21) | (1u << 16));  // years before 1980 give 0
  // A year beyond the 7-bit range clamps to 127 in the top seven bits.
  EXPECT_EQ(fat_timestamp({2200, 12, 31, 23, 59, 59}) >> 25, 127u);
  // A take name is its number as eight uppercase hex digits plus .WAV.
  EXPECT_EQ(take_file_name(1), "00000001.WAV");
  EXPECT_EQ(take_file_name(0x1A), "0000001A.WAV");
}

TEST(XliveFormat, SessionNameKeepsPrintableAsciiOnly) {
  struct Case {
    std::optional<std::string> label;
    std::string expect;  // zero-padded to 16
  } cases[] = {
      {"Live at Club \xC3\x9C \xE2\x80\x94 part two", std::string("Live at Club   p")},
      {std::nullopt, ""},
      {"", ""},
      {"Tab\there~\x7F", "Tabhere~"},
      {"exactly sixteen!", "exactly sixteen!"},
  };
  for (const auto& c : cases) {
    // Non-printable and non-ASCII bytes are dropped, not replaced, and the result is cut or
    // zero-padded to 16 bytes. In the first case the two dropped sequences leave their surrounding
    // spaces, giving three spaces before p at byte 16; an absent label and an empty label both
    // give all zeros.
    auto got = sanitize_session_name(c.label);
    std::string expect = c.expect;
    // The expectation is padded the same way so all 16 bytes are compared.
    expect.resize(16, '\0');
    EXPECT_EQ(std::string(got.begin(), got.end()), expect) << c.expect;
  }
}

TEST(XliveFormat, TakeHeaderMatchesTable) {
  for (std::uint32_t ch : {8u, 16u, 32u}) {
    std::vector<std::uint8_t> got(kTakeHeaderBytes);
    // Data size is 123456 frames times channels times 4 bytes.
    fill_take_header(got.data(), ch, 48000, 123456u * ch * 4);
    EXPECT_EQ(got, sdtest::expected_take_header(ch, 48000, 123456u * ch * 4)) << ch;
  }
}

TEST(XliveFormat, TakeSplitArithmetic) {
  struct Case {
    std::uint32_t channels;
    std::uint64_t per_take;
  } cases[] = {{8, 134215680}, {16, 67107840}, {32, 33553920}};
  for (const auto& c : cases) {
    // frames_per_take is the largest whole-frame count fitting in 0xFFFF0000 bytes: at 8 channels
    // a frame is 32 bytes, and 134215680 × 32 is exactly 0xFFFF0000.
    EXPECT_EQ(frames_per_take(c.channels), c.per_take);
    const std::uint64_t frame = c.channels * 4ull;
    // One frame more spills into a second take holding just that frame.
    EXPECT_EQ(plan_take_sizes(c.per_take + 1, c.channels), (std::vector<std::uint64_t>{0xFFFF0000ull, frame}));
    EXPECT_EQ(plan_take_sizes(c.per_take, c.channels), (std::vector<std::uint64_t>{0xFFFF0000ull}));
    EXPECT_EQ(plan_take_sizes(3 * c.per_take, c.channels).size(), 3u);
    // Zero frames still plan one empty take.
    EXPECT_EQ(plan_take_sizes(0, c.channels), (std::vector<std::uint64_t>{0}));
  }
  // 8 channels, 134,215,681 frames: the log holds 1,073,725,440 and 8 and the length.
  std::vector<TakeInfo> takes = {{"00000001.WAV", 1, 4294901760ull}, {"00000002.WAV", 2, 32}};
  auto log = session_log_bytes(7, 8, 48000, takes, std::nullopt);
  std::vector<std::uint8_t> b(log.begin(), log.end());
  // Take sizes are stored in 4-byte units: 0x1C holds 0xFFFF0000 / 4 = 1073725440, 0x20 holds 32 /
  // 4 = 8, and 0x18 holds the total of 134215681 frames.
  EXPECT_EQ(sdtest::get_le32(b, 0x1C), 1073725440u);
  EXPECT_EQ(sdtest::get_le32(b, 0x20), 8u);
  EXPECT_EQ(sdtest::get_le32(b, 0x18), 134215681u);
  EXPECT_EQ(b, sdtest::expected_session_log(7, 8, 48000, {4294901760ull, 32}, ""));
}

TEST(XliveFormat, SessionLogHoldsAtMost256Takes) {
  TempDir dir;
  std::vector<TakeInfo> takes;
  for (int i = 1; i <= 256; ++i) takes.push_back({take_file_name(i), static_cast<std::uint64_t>(i), 64});
  // 256 takes fit, and the log is written to SE_LOG.BIN together with the name.
  write_session_log(dir.path(), 0x5C626DA5u, 16, 44100, takes, std::string("Show"));
  std::vector<std::uint64_t> sizes(256, 64);
  EXPECT_EQ(sdtest::read_bytes(dir / "SE_LOG.BIN"), sdtest::expected_session_log(0x5C626DA5u, 16, 44100, sizes, "Show"));

  takes.push_back({take_file_name(257), 257, 64});
  TempDir other;
  // A 257th take makes write_session_log throw a Failure that reports the count.
  EXPECT_EQ(err_of([&] { write_session_log(other.path(), 1, 16, 44100, takes, std::nullopt); }),
            "session has 257 takes, exceeds SE_LOG capacity of 256");
}

TEST(XliveFormat, ReserveTakesNextFreeNameAndCreatesIt) {
  TempDir dir;
  fs::create_directory(dir / "5C626DA5");
  sdtest::write_bytes(dir / "5C626DA6", {1});                       // a file takes a name too
  fs::create_symlink(dir / "missing", dir / "5C626DA7");            // so does a dangling link
  // Names 5C626DA5 through 5C626DA7 are taken by a folder, a file and a dangling link, so the
  // search steps on to DA8 and creates it.
  auto s = reserve_session_folder(dir.path(), 0x5C626DA5u);
  EXPECT_EQ(s.id, 0x5C626DA8u);
  EXPECT_EQ(s.path, dir / "5C626DA8");
  EXPECT_TRUE(fs::is_directory(s.path));
  // Two runs in the same two seconds get consecutive folders.
  EXPECT_EQ(reserve_session_folder(dir.path(), 0x5C626DA5u).id, 0x5C626DA9u);
  // A missing output folder is created.
  EXPECT_EQ(reserve_session_folder(dir / "new" / "out", 0x10u).path, dir / "new" / "out" / "00000010");
  // A blocked output folder is reported with the system's text.
  sdtest::write_bytes(dir / "plain", {1});
  // System errors are reported as their text followed by "(os error N)"; a plain file where the
  // output folder should be gives EEXIST.
  EXPECT_EQ(err_of([&] { reserve_session_folder(dir / "plain", 1); }), "File exists (os error 17)");
}

// Sources of different lengths, silent channels, an injected small data limit and a
// reader whose file is shorter than it claims: every byte is checked.
TEST(XliveFormat, TakesInterleaveAndSplitInWholeFrames) {
  for (std::uint32_t channels : {8u, 16u, 32u}) {
    TempDir dir;
    std::vector<ChannelSource> sources(channels);
    sources[0] = raw_source(dir / "a.raw", 1000, 10, 10);
    sources[2] = raw_source(dir / "b.raw", -500, 20, 20);
    sources[channels - 1] = raw_source(dir / "c.raw", 1 << 20, 5, 15);  // ends early: silent after 5
    const std::uint64_t total = 20;
    const std::uint64_t limit = 7 * channels * 4 + 3;  // 7 whole frames per take
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> calls;
    std::atomic<bool> stop{false};
    // Progress calls carry frames done, total frames and current take number: one when each take
    // begins and one at the end, giving (0,20,1), (7,20,2), (14,20,3), (20,20,3). With 7 frames
    // per take, 20 frames split into takes of 7, 7 and 6.
    auto takes = write_xlive_takes(dir / "S", sources, channels, 48000, total, stop,
                                   [&](auto a, auto b, auto c) { calls.emplace_back(a, b, c); }, limit);
    ASSERT_EQ(takes.size(), 3u);
    // A channel with no source, or past its source's end, reads 0. Source b has 20 samples and
    // never runs out.
    auto sample = [&](std::uint32_t c, std::uint64_t f) -> std::uint32_t {
      if (c == 0 && f < 10) return static_cast<std::uint32_t>(1000 + f);
      if (c == 2) return static_cast<std::uint32_t>(-500 + static_cast<std::int64_t>(f));
      if (c == channels - 1 && f < 5) return static_cast<std::uint32_t>((1 << 20) + f);
      return 0;
    };
    std::uint64_t frame = 0;
    for (std::size_t t = 0; t < takes.size(); ++t) {
      // Takes 1 and 2 are full at 7 frames; take 3 holds the remaining 6.
      std::uint64_t frames = t < 2 ? 7 : 6;
      EXPECT_EQ(takes[t].file_name, take_file_name(t + 1));
      EXPECT_EQ(takes[t].data_bytes, frames * channels * 4);
      std::vector<std::uint8_t> expect = sdtest::expected_take_header(channels, 48000, frames * channels * 4);
      expect.resize(kTakeHeaderBytes + frames * channels * 4);
      // frame keeps counting across takes, so take 2 starts at global frame 7.
      for (std::uint64_t f = 0; f < frames; ++f, ++frame)
        for (std::uint32_t c = 0; c < channels; ++c)
          sdtest::put_le(expect, kTakeHeaderBytes + (f * channels + c) * 4, sample(c, frame), 4);
      EXPECT_EQ(sdtest::read_bytes(dir / "S" / take_file_name(t + 1)), expect) << channels << " take " << t;
    }
    using C = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    EXPECT_EQ(calls, (std::vector<C>{{0, 20, 1}, {7, 20, 2}, {14, 20, 3}, {20, 20, 3}}));
  }
}

TEST(XliveFormat, ZeroFramesGiveOneEmptyTake) {
  TempDir dir;
  std::vector<ChannelSource> sources(8);
  std::atomic<bool> stop{false};
  // A null progress callback is accepted. Zero frames still give one take holding only a header
  // with data size 0, and the log records that size.
  auto takes = write_xlive_takes(dir.path(), sources, 8, 48000, 0, stop, nullptr);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(sdtest::read_bytes(dir / "00000001.WAV"), sdtest::expected_take_header(8, 48000, 0));
  write_session_log(dir.path(), 9, 8, 48000, takes, std::nullopt);
  EXPECT_EQ(sdtest::read_bytes(dir / "SE_LOG.BIN"), sdtest::expected_session_log(9, 8, 48000, {0}, ""));
}

TEST(XliveFormat, ProgressEvery262144Frames) {
  TempDir dir;
  std::vector<ChannelSource> sources(8);
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> done;
  write_xlive_takes(dir.path(), sources, 8, 48000, kProgressFrames * 2 + 5, stop,
                    [&](auto d, auto, auto) { done.push_back(d); });
  // Progress comes at frame 0, at every kProgressFrames frames and once more at the end, so 2 ×
  // kProgressFrames + 5 frames give four calls.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, kProgressFrames, 2 * kProgressFrames, 2 * kProgressFrames + 5}));
  // With no limit passed, every frame stays in one take at 32 bytes per 8-channel frame.
  EXPECT_EQ(fs::file_size(dir / "00000001.WAV"), kTakeHeaderBytes + (2 * kProgressFrames + 5) * 32);
}

TEST(XliveFormat, StopFlagCancelsTheWriter) {
  TempDir dir;
  std::vector<ChannelSource> sources(8);
  std::atomic<bool> stop{true};
  // A stop flag already raised makes the writer throw Failure "Cancelled".
  EXPECT_EQ(err_of([&] { write_xlive_takes(dir.path(), sources, 8, 48000, 100, stop, nullptr); }), "Cancelled");
  // Stop raised from the progress callback during the second take.
  std::atomic<bool> later{false};
  EXPECT_EQ(err_of([&] {
              // A 10-frame limit splits 100 frames into ten takes; the callback raises stop when
              // take 2 begins, so the run is cancelled partway.
              write_xlive_takes(dir / "b", sources, 8, 48000, 100, later,
                                [&](auto, auto, auto take) { later = take == 2; }, 8 * 4 * 10);
            }),
            "Cancelled");
}

TEST(XliveFormat, UnwritableFolderAndBadRatesFail) {
  TempDir dir;
  std::vector<ChannelSource> sources(8);
  std::atomic<bool> stop{false};
  sdtest::write_bytes(dir / "file", {1});
  // Creating the folder beneath a plain file fails with ENOTDIR in the same text form.
  EXPECT_EQ(err_of([&] { write_xlive_takes(dir / "file" / "x", sources, 8, 48000, 1, stop, nullptr); }),
            "Not a directory (os error 20)");
  // Only the presence of an error is checked for a zero sample rate.
  EXPECT_NE(err_of([&] { write_xlive_takes(dir / "y", sources, 8, 0, 1, stop, nullptr); }), "<no error>");
  EXPECT_TRUE(byte_rate_fits(48000, 32));
  // The check is whether rate × channels × 4 fits in 32 bits: at 32 channels a frame is 128 bytes,
  // so 33554431 fits and 33554432 reaches 2^32. At 8 channels the bound is 134217727, and a zero
  // rate is refused.
  EXPECT_TRUE(byte_rate_fits(33554431, 32));   // 33554431 × 128 = 0xFFFFFF80
  EXPECT_FALSE(byte_rate_fits(33554432, 32));  // 2^32
  EXPECT_TRUE(byte_rate_fits(134217727, 8));
  EXPECT_FALSE(byte_rate_fits(134217728, 8));
  EXPECT_FALSE(byte_rate_fits(0, 8));
}

TEST(XliveFormat, UnreadableSourceFailsInsteadOfSilence) {
  TempDir dir;
  std::vector<ChannelSource> sources(8);
  // A folder opened for reading gives EISDIR on read: a read error, not an early end.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sources[1].reader = std::make_unique<SampleReader>(fd, 10);
  std::atomic<bool> stop{false};
  // The failed read surfaces as a Failure carrying the system's EISDIR text, rather than the
  // channel turning silent.
  EXPECT_EQ(err_of([&] { write_xlive_takes(dir / "S", sources, 8, 48000, 10, stop, nullptr); }),
            "Is a directory (os error 21)");
}

// Every channel fed, with default-sized buffers: the four-channel path does most of the
// work, and sources ending at different frames drop back to the one-channel path.
TEST(XliveFormat, FullSessionsInterleaveEveryChannel) {
  for (std::uint32_t channels : {8u, 16u, 32u}) {
    TempDir dir;
    std::vector<ChannelSource> sources(channels);
    // Channel c holds 1000 + 3c samples valued c × 100000 + i, so every source ends at a different
    // frame.
    auto length = [](std::uint32_t c) { return 1000u + c * 3; };
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::vector<std::uint8_t> b(length(c) * 4);
      for (std::uint32_t i = 0; i < length(c); ++i) sdtest::put_le(b, i * 4, c * 100000u + i, 4);
      sdtest::write_bytes(dir / fmt::format("{}.raw", c), b);
      // No buffer size is passed, so the reader uses its default.
      sources[c].reader = SampleReader::open(dir / fmt::format("{}.raw", c), 0, length(c));
    }
    // Five frames past the longest source, so every channel runs out before the end.
    const std::uint64_t total = 1000 + channels * 3 + 5;
    const std::uint64_t per_take = 777;
    std::atomic<bool> stop{false};
    // The 777-frame limit gives two takes; at 8 channels the total of 1029 frames splits into 777
    // and 252.
    auto takes = write_xlive_takes(dir / "S", sources, channels, 44100, total, stop, nullptr, per_take * channels * 4);
    ASSERT_EQ(takes.size(), 2u);
    std::uint64_t frame = 0;
    for (std::size_t t = 0; t < 2; ++t) {
      std::uint64_t frames = t == 0 ? per_take : total - per_take;
      auto expect = sdtest::expected_take_header(channels, 44100, static_cast<std::uint32_t>(frames * channels * 4));
      expect.resize(kTakeHeaderBytes + frames * channels * 4);
      for (std::uint64_t f = 0; f < frames; ++f, ++frame)
        for (std::uint32_t c = 0; c < channels; ++c)
          sdtest::put_le(expect, kTakeHeaderBytes + (f * channels + c) * 4,
                         frame < length(c) ? c * 100000u + frame : 0, 4);
      EXPECT_EQ(sdtest::read_bytes(dir / "S" / take_file_name(t + 1)), expect) << channels << " take " << t;
    }
  }
}
