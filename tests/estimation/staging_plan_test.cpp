/*
 * Checks the staging arithmetic and decisions: the one-fifth margin, the candidate strategies for
 * each mix of slow and shared volumes, and the choice of the first candidate that fits. It also
 * covers the planned read and build folders and the output estimate from WAV headers. The storage
 * and disk-space checks run against FakeVolumes, whose mount list and per-mount free bytes each
 * test sets. Small WAV files are built with little-endian helpers inside a mkdtemp folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "estimation/fake_volumes.h"
#include "estimation/staging_plan.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;
using testing::FakeVolumes;
using S = StagingStrategy;
using O = StagingDecision::Outcome;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's in place, so the template needs a writable buffer, which
    // data() provides.
    std::string tmpl = (fs::temp_directory_path() / "plan-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the folder and everything the test wrote into it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string le16(unsigned v) { return {char(v & 255), char(v >> 8 & 255)}; }
// Bytes least significant first; for example le16(0x0102) gives 02 01.
std::string le32(unsigned v) { return {char(v & 255), char(v >> 8 & 255), char(v >> 16 & 255), char(v >> 24 & 255)}; }

std::string fmt_chunk(unsigned channels, unsigned bits) {
  // A 24-byte PCM fmt chunk at a fixed 48000 Hz, with byte rate and block align derived from
  // channels and bits.
  return "fmt " + le32(16) + le16(1) + le16(channels) + le32(48000) + le32(48000 * channels * bits / 8) +
         le16(channels * bits / 8) + le16(bits);
}
// A canonical WAV: fmt then data (header 44 bytes).
std::string wav(unsigned channels, unsigned bits, unsigned data_bytes, const std::string& before_data = "") {
  std::string body = "WAVE" + fmt_chunk(channels, bits) + before_data + "data" + le32(data_bytes) +
                     std::string(data_bytes, '\0');
  // The RIFF size counts everything after it, "WAVE" included; 2 channels, 32 bits and 800 data
  // bytes give an 844-byte file.
  return "RIFF" + le32(static_cast<unsigned>(body.size())) + body;
}

StagingInputs inputs(std::uint64_t g, std::uint64_t h, std::uint64_t local, std::uint64_t dest, bool in_slow,
                     bool out_slow, bool io_same, bool os_same) {
  // `g` and `h` are the input bytes and the estimated output bytes; the two flags after them mark
  // slow input and slow output.
  StagingInputs i;
  i.input_bytes = g;
  i.est_output_bytes = h;
  i.local_free = local;
  i.dest_free = dest;
  i.stage_in = in_slow;
  i.stage_out = out_slow;
  i.input_output_same_volume = io_same;
  i.output_scratch_same_volume = os_same;
  return i;
}

TEST(Margin, AddsAFifthCutToWholeBytesAndSaturates) {
  // A fifth is added and the fraction dropped: 9 + 9 / 5 = 10. Near the top the sum clamps to
  // UINT64_MAX instead of wrapping.
  EXPECT_EQ(with_margin(1000), 1200u);
  EXPECT_EQ(with_margin(9), 10u);
  EXPECT_EQ(with_margin(0), 0u);
  EXPECT_EQ(with_margin(UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(sat_add(UINT64_MAX, 1), UINT64_MAX);
}

TEST(StagingCandidates, DependOnSlownessAndSharedVolumes) {
  struct Case {
    bool in_slow, out_slow, io_same, os_same;
    std::vector<S> expected;
  } cases[] = {
      {false, false, false, true, {S::LocalScratch, S::Direct}},
      {true, false, false, true, {S::LocalScratch, S::Direct}},
      {true, false, false, false, {S::LocalScratch, S::DestinationScratch, S::Direct}},
      {true, true, false, false, {S::LocalScratch, S::LocalInputOnly, S::DestinationScratch, S::Direct}},
      {true, true, true, false, {S::LocalScratch, S::LocalInputOnly, S::Direct}},
      {false, true, false, false, {S::LocalScratch, S::Direct}},
  };
  for (const auto& c : cases) {
    // In these cases LocalScratch and Direct are always offered. LocalInputOnly joins when both
    // sides are slow, and DestinationScratch when the input is slow and the output shares neither
    // the input's nor the scratch volume.
    EXPECT_EQ(staging_candidates(inputs(1, 1, 0, 0, c.in_slow, c.out_slow, c.io_same, c.os_same)), c.expected)
        << c.in_slow << c.out_slow << c.io_same << c.os_same;
  }
}

TEST(ChooseStagingStrategy, FirstFittingCandidateDecides) {
  struct Case {
    const char* what;
    StagingInputs in;
    bool allow_direct;
    O outcome;
    S strategy;
    std::uint64_t required, available;
  } cases[] = {
      // USB input, output and temporary folder on one local disk: both needs against the smaller free space.
      {"usb in, shared local: both needs fit", inputs(1000, 100, 5000, 1440, true, false, false, true), false, O::Ready,
       S::LocalScratch, 0, 0},
      {"usb in, shared local: smaller free space counts", inputs(1000, 100, 1439, 9999, true, false, false, true),
       false, O::NeedsDirectConfirmation, S::Direct, 0, 0},
      {"usb in, direct allowed", inputs(1000, 100, 1439, 9999, true, false, false, true), true, O::Ready, S::Direct, 0,
       0},
      // Both slow on different volumes, local temporary folder.
      {"both slow: local scratch", inputs(1000, 100, 1440, 120, true, true, false, false), false, O::Ready,
       S::LocalScratch, 0, 0},
      {"both slow: input only", inputs(1000, 100, 1439, 240, true, true, false, false), false, O::Ready,
       S::LocalInputOnly, 0, 0},
      {"both slow: destination scratch", inputs(1000, 100, 0, 1440, true, true, false, false), false, O::Ready,
       S::DestinationScratch, 0, 0},
      {"both slow: only direct", inputs(1000, 100, 0, 240, true, true, false, false), false,
       O::NeedsDirectConfirmation, S::Direct, 0, 0},
      {"both slow: nothing fits", inputs(1000, 100, 0, 239, true, true, false, false), false, O::Insufficient,
       S::Direct, 240, 239},
      // Fast input: a direct conversion needs no permission.
      {"fast: local scratch first", inputs(1000, 100, 0, 240, false, false, false, false), false, O::Ready,
       S::LocalScratch, 0, 0},
      {"fast shared: insufficient reports the smaller", inputs(1000, 100, 100, 239, false, false, false, true), false,
       O::Insufficient, S::Direct, 240, 100},
      {"fast separate: insufficient reports dest", inputs(1000, 100, 100, 239, false, false, false, false), false,
       O::Insufficient, S::Direct, 240, 239},
      {"margin of 9 is 1", inputs(9, 0, 10, 0, true, true, true, false), false, O::Ready, S::LocalScratch, 0, 0},
      {"margin of 9, one byte short", inputs(9, 0, 9, 0, true, true, true, false), false, O::NeedsDirectConfirmation,
       S::Direct, 0, 0},
  };
  for (const auto& c : cases) {
    StagingDecision d = choose_staging_strategy(c.in, c.allow_direct);
    // The strategy is compared only when Ready, and the required and available figures only when
    // Insufficient.
    EXPECT_EQ(d.outcome, c.outcome) << c.what;
    if (c.outcome == O::Ready) EXPECT_EQ(d.strategy, c.strategy) << c.what;
    if (c.outcome == O::Insufficient) {
      EXPECT_EQ(d.required, c.required) << c.what;
      EXPECT_EQ(d.available, c.available) << c.what;
    }
  }
}

TEST(StorageOutcome, JsonForEachOutcome) {
  EXPECT_EQ(dump_json(storage_check_json(storage_outcome(inputs(1000, 100, 5000, 5000, true, false, false, true)))),
            R"({"outcome":"ready","strategy":"local_scratch","staging_copy_bytes":1000,"required_bytes":0,)"
            R"("available_bytes":0,"shortage_bytes":null})");
  EXPECT_EQ(dump_json(storage_check_json(storage_outcome(inputs(1000, 100, 0, 240, true, true, false, false)))),
            R"({"outcome":"needs_direct_confirmation","strategy":null,"staging_copy_bytes":1000,"required_bytes":0,)"
            R"("available_bytes":0,"shortage_bytes":null})");
  // The shortage is required minus available, 240 - 200 = 40; the strategy is null for every
  // outcome but ready.
  EXPECT_EQ(dump_json(storage_check_json(storage_outcome(inputs(1000, 100, 0, 200, true, true, false, false)))),
            R"({"outcome":"insufficient","strategy":null,"staging_copy_bytes":1000,"required_bytes":240,)"
            R"("available_bytes":200,"shortage_bytes":40})");
}

TEST(PlanStagingDirs, FoldersPerStrategyAndSlowness) {
  std::vector<MountedVolume> vols{{"/", false, false}, {"/media/u/CARD", true, false}, {"/media/u/DISK", true, false}};
  const fs::path slow_in = "/media/u/CARD/REC", fast_in = "/home/u/rec";
  const fs::path slow_out = "/media/u/DISK/out", fast_out = "/home/u/out", scratch = "/tmp/stemcrd-x";
  struct Case {
    S strategy;
    fs::path in, out;
    fs::path read, build;
    bool stage_in, stage_out;
  } cases[] = {
      {S::LocalInputOnly, slow_in, slow_out, scratch / "in", slow_out, true, false},
      {S::DestinationScratch, slow_in, slow_out, scratch / "in", slow_out, true, false},
      {S::Direct, slow_in, slow_out, slow_in, slow_out, false, false},
      {S::LocalScratch, slow_in, slow_out, scratch / "in", scratch / "out", true, true},
      {S::LocalScratch, slow_in, fast_out, scratch / "in", fast_out, true, false},
      {S::LocalScratch, fast_in, slow_out, fast_in, scratch / "out", false, true},
      {S::LocalScratch, fast_in, fast_out, fast_in, fast_out, false, false},
  };
  for (const auto& c : cases) {
    StagingDirs d = plan_staging_dirs(c.strategy, c.in, c.out, scratch, vols);
    EXPECT_EQ(d.read_dir, c.read) << staging_strategy_name(c.strategy);
    EXPECT_EQ(d.build_dir, c.build) << staging_strategy_name(c.strategy);
    EXPECT_EQ(d.output_dir, c.out);
    EXPECT_EQ(d.stage_in, c.stage_in) << staging_strategy_name(c.strategy) << c.in;
    EXPECT_EQ(d.stage_out, c.stage_out) << staging_strategy_name(c.strategy) << c.out;
  }
  // No volumes: everything is slow.
  StagingDirs d = plan_staging_dirs(S::LocalScratch, fast_in, fast_out, scratch, {});
  // With an empty mount list no path is known to be fast, so both directions are staged.
  EXPECT_TRUE(d.stage_in && d.stage_out);
}

TEST(EstimateOutputBytes, FromHeadersWithFallbacks) {
  TempDir t;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t per_track;
  } cases[] = {
      {"a.WAV", wav(2, 32, 800), 100 * 4 + 1024},
      {"list.WAV", wav(2, 32, 800, "LIST" + le32(4) + "INFO"), 100 * 4 + 1024},
      // Odd-sized chunks are followed by their pad byte.
      {"oddlist.WAV", wav(2, 32, 800, "LIST" + le32(3) + "abc" + std::string(1, '\0')), 100 * 4 + 1024},
      {"oddfmt.WAV",
       "RIFF" + le32(4 + 26 + 8 + 800) + "WAVE" + "fmt " + le32(17) + fmt_chunk(2, 32).substr(8) +
           std::string(2, '\0') + "data" + le32(800) + std::string(800, '\0'),
       100 * 4 + 1024},
      // No data chunk: frames from the size less 44.
      {"nodata.WAV", "RIFF" + le32(136) + "WAVE" + fmt_chunk(2, 32) + "JUNK" + le32(100) + std::string(100, 'j'),
       (144 - 44) / 8 * 4 + 1024},
      {"rifx.WAV", "RIFX" + std::string(96, 'x'), 100},
      {"short.WAV", "RIFF", 4},
      {"bits4.WAV", wav(2, 4, 800), 1024},
  };
  std::vector<fs::path> all;
  std::uint64_t sum = 0;
  for (const auto& c : cases) {
    fs::path p = t.path() / c.name;
    write_bytes(p, c.bytes);
    // A single path with 3 tracks yields three times the per-track figure.
    EXPECT_EQ(estimate_output_bytes({p}, 3), c.per_track * 3) << c.name;
    all.push_back(p);
    sum += c.per_track * 3;
  }
  EXPECT_EQ(estimate_output_bytes(all, 3), sum);
  // A missing file adds nothing instead of failing the estimate.
  EXPECT_EQ(estimate_output_bytes({t.path() / "missing.WAV"}, 3), 0u);
}

TEST(GetWavDirSize, CountsWavFilesOfAnyCaseFollowingLinks) {
  TempDir t;
  write_bytes(t.path() / "take.WAV", std::string(10, 'a'));
  write_bytes(t.path() / "Take.Wav", std::string(20, 'a'));
  write_bytes(t.path() / "x.wav", std::string(30, 'a'));
  write_bytes(t.path() / ".wav", std::string(5, 'a'));
  write_bytes(t.path() / "wav", std::string(7, 'a'));
  write_bytes(t.path() / "x.wave", std::string(7, 'a'));
  fs::create_directory(t.path() / "a.wav");
  fs::create_directory(t.path() / "sub");
  write_bytes(t.path() / "sub" / "deep.wav", std::string(9, 'a'));
  fs::create_symlink(t.path() / "x.wav", t.path() / "link.wav");
  fs::create_symlink(t.path() / "gone", t.path() / "dangling.wav");
  WavDirSize s = get_wav_dir_size(t.path());
  // 10 + 20 + 30 bytes from the three files plus 30 through link.wav make 90 over 4 files. The
  // bare ".wav", the folder, the dangling link and the file inside sub are all left out.
  EXPECT_EQ(s.total_bytes, 90u);
  EXPECT_EQ(s.wav_count, 4u);
  try {
    get_wav_dir_size(t.path() / "missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    // A missing folder throws with the OS error text and its errno number.
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(CheckConversionStorage, MeasuresWithInjectedVolumesAndFreeSpace) {
  TempDir t;
  fs::path card = t.path() / "CARD", out = t.path() / "out", tmp = t.path() / "tmp";
  fs::create_directories(card);
  fs::create_directories(tmp);
  std::string w = wav(2, 32, 800);  // 100 frames, 844 bytes
  write_bytes(card / "00000001.WAV", w);
  FakeVolumes v;
  v.volumes = {{"/", false, false}, {card.string(), true, false}};
  // 100 frames give 400 + 1024 bytes per track, times 2 tracks = 2848.
  const std::uint64_t g = w.size(), h = (400 + 1024) * 2;
  // Needs on one shared disk: margin(g) + margin(2h).
  const std::uint64_t need = with_margin(g) + with_margin(2 * h);
  v.free_by_mount["/"] = need;
  StorageCheck c = check_conversion_storage(card, out, 2, tmp, v);
  EXPECT_EQ(c.outcome, "ready");
  EXPECT_EQ(c.strategy, S::LocalScratch);
  EXPECT_EQ(c.staging_copy_bytes, g);
  // The output folder does not exist yet; the fake sees it as asked, temporary folder first.
  ASSERT_EQ(v.queried.size(), 2u);
  EXPECT_EQ(v.queried[0], tmp.string());
  EXPECT_EQ(v.queried[1], out.string());

  // One byte less and LocalScratch no longer fits, so only a confirmed direct run remains.
  v.free_by_mount["/"] = need - 1;
  c = check_conversion_storage(card, out, 2, tmp, v);
  EXPECT_EQ(c.outcome, "needs_direct_confirmation");
  EXPECT_EQ(c.strategy, std::nullopt);
  EXPECT_EQ(c.staging_copy_bytes, g);

  // An unreadable card folder counts as empty and fits anything.
  c = check_conversion_storage(t.path() / "nope", out, 2, tmp, v);
  EXPECT_EQ(c.outcome, "ready");
  EXPECT_EQ(c.staging_copy_bytes, 0u);

  // A failed free-space query answers its text.
  v.free_by_mount.clear();
  try {
    check_conversion_storage(card, out, 2, tmp, v);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The error text from the volume source is passed on as the exception message.
    EXPECT_EQ(std::string(e.what()), "statvfs failed for " + tmp.string());
  }
}

TEST(CheckDiskSpace, DoublesTheEstimateAndAddsAFifth) {
  TempDir t;
  write_bytes(t.path() / "00000001.WAV", wav(2, 32, 800));
  FakeVolumes v;
  v.volumes = {{"/", false, false}};
  // e = 2848 is doubled to 5696, then 5696 / 5 = 1139 is added, for 6835 in all.
  v.free_by_mount["/"] = 6835;  // e = 2848, need 5696, margin 1139
  DiskSpaceCheck c = check_disk_space(t.path(), t.path() / "out", 2, v);
  EXPECT_EQ(dump_json(disk_space_check_json(c)),
            R"({"estimated_output_bytes":2848,"safety_margin_bytes":1139,"total_required_bytes":6835,)"
            R"("available_bytes":6835,"is_sufficient":true,"shortage_bytes":null})");
  v.free_by_mount["/"] = 6834;
  c = check_disk_space(t.path(), t.path() / "out", 2, v);
  EXPECT_FALSE(c.is_sufficient);
  // The shortage is the required total minus the free figure, 6835 - 6834 = 1.
  EXPECT_EQ(c.shortage_bytes, 1u);
}

TEST(QueryFreeSpace, MeasuresTheNearestExistingAncestor) {
  TempDir t;
  // The path does not exist, yet a figure still comes back because the nearest existing ancestor
  // is measured.
  FreeSpace f = query_free_space(t.path() / "not" / "yet" / "there");
  ASSERT_TRUE(f.bytes.has_value()) << f.error;
  EXPECT_GT(*f.bytes, 0u);
}

}  // namespace
}  // namespace stemcard
