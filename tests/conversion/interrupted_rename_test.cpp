// A real run killed outright (SIGKILL, power cut) while it moves its finished tracks into
// the output folder: the next sweep brings every finished track into place.
#include <gtest/gtest.h>

#include <signal.h>

#include "conversion/job.h"
#include "staging/ffmpeg.h"
#include "staging/scratch.h"
#include "support.h"

using namespace stemcard;
using namespace convtest;
namespace fs = std::filesystem;

namespace {

TEST(InterruptedRename, SweepFinishesTheRenamesOfAKilledRun) {
  if (!stemcard::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir root;
  const fs::path card = root / "card", out = root / "out", tmp = root / "tmp", res = root / "res";
  for (const auto& d : {card, res}) fs::create_directories(d);
  make_card_file(card / "00000001.WAV", 4, 0.25);
  make_card_file(card / "00000002.WAV", 4, 0.25);
  struct Case {
    const char* what;
    bool keep_pointer;  // false: the temporary folder was emptied by a restart
  } cases[] = {{"found through its pointer file", true}, {"found in the output folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& d : {out, tmp}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    FakeVolumes vols;
    ConversionEnv env;
    env.volumes = &vols;
    env.temp_dir = tmp;
    env.worker_count = 2;
    RecordingShell shell{res};
    auto found = find_ffmpeg(shell);
    ASSERT_TRUE(found.path) << found.error;
    ConversionParams p;
    p.input_dir = card.string();
    p.output_dir = out.string();
    p.track_list = {"Kick", "Snare", "Kick", "Bass"};
    p.ffmpeg_path = *found.path;
    // Killed once the second of four tracks has its final name.
    int saved = 0;
    shell.on_event = [&](const std::string&, const Json& e) {
      if (e.value("step", "").rfind("Saved: ", 0) == 0 && ++saved == 2) ::kill(::getpid(), SIGKILL);
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EXIT(run_conversion_job(p, stop, shell, env), ::testing::KilledBySignal(SIGKILL), "");

    // Two tracks in place, two still in the run's marked folder.
    std::vector<std::string> left = entries(out);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".stemcrd-", 0), 0u) << left[0];
    EXPECT_EQ(std::vector<std::string>(left.begin() + 1, left.end()),
              (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    if (!c.keep_pointer) {
      fs::remove_all(tmp);
      fs::create_directories(tmp);
    }

    sweep_temp_folder(tmp);
    if (!c.keep_pointer) sweep_output_folder(out);

    EXPECT_EQ(entries(out), (std::vector<std::string>{"Bass.wav", "Kick-02.wav", "Kick.wav", "Snare.wav"}));
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    const std::pair<const char*, std::size_t> tracks[] = {
        {"Kick.wav", 0}, {"Snare.wav", 1}, {"Kick-02.wav", 2}, {"Bass.wav", 3}};
    for (const auto& [name, ch] : tracks) {
      SCOPED_TRACE(name);
      auto w = read_float_wav(out / name);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->samples.size(), 24000u);
      EXPECT_GT(tone_share(w->samples, 48000, tone_hz(ch), 0, 4800), 0.9);
      EXPECT_GT(tone_share(w->samples, 48000, tone_hz(ch), w->samples.size() - 4800, 4800), 0.9);
    }
  }
}

}  // namespace
