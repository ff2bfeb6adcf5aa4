// The output callback: commands, who sounds, decoding, rate mapping, pan and channel layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "audio_engine/helpers.h"
#include "track_mappings/harness.h"

using namespace stemcard;
using namespace stemcard::audio;
using namespace mixer_test;

namespace {

// The waiting send: on a full queue it waits a bounded time before dropping the command.
void send(TestEngine& t, AudioCommand c) { send_audio_command(*t.engine, c); }

void load(TestEngine& t, std::vector<std::shared_ptr<const TrackSource>> list) {
  // The list travels as a raw pointer inside the command.
  send(t, AudioCommand::load_tracks(new TrackList(std::move(list))));
}

// A mono 16-bit source holding one value for `frames` frames.
std::shared_ptr<const TrackSource> constant16(std::int16_t v, std::size_t frames = 64, std::uint32_t rate = 44100) {
  return make_source(pcm16(std::vector<std::int16_t>(frames, v)), rate, 1, 16);
}

// cos(pi/4), about 0.7071: the equal-power gain each side gets at centre pan.
const float kCentre = std::cos(0.25f * std::numbers::pi_v<float>);

}  // namespace

// Not playing: the callback writes silence and the position stays at zero.
TEST(Mixer, SilentAndStillWithoutCommands) {
  TestEngine t;
  auto buf = t.stream->pump(128);
  for (float s : buf) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(t.engine->shared->position.load(), 0u);
  EXPECT_FALSE(t.engine->shared->playing.load());
}

// Each case: output channels, sources with slot settings, and the first output frame.
TEST(Mixer, FirstFrameTable) {
  struct Slot {
    std::shared_ptr<const TrackSource> src;
    float gain = 1.0f;
    // Pan -1 gives angle 0: the left gain is 1 and the right 0, so the first sample is the source
    // value times its gain.
    float pan = -1.0f;  // full left unless a case is about pan: Left is then the value itself
    bool mute = false;
    bool solo = false;
  };
  struct Case {
    const char* name;
    std::uint16_t out_channels;
    std::vector<Slot> slots;
    std::vector<float> want;
  };
  // Two frames of one 3-byte little-endian sample.
  auto s24 = [](unsigned char a, unsigned char b, unsigned char c) {
    return make_source(Bytes{a, b, c, a, b, c}, 44100, 1, 24);
  };
  // Worked values: 16384/32768 = 0.5; centre pan puts 0.5 x 0.7071 on both sides; pan 5 acts as 1,
  // full right; mono output sums 0.5 + 0.25 and ignores pan; the extra four of six channels carry
  // 0.25, the mean of left 0.5 and right 0 here; a stereo source gives (0.5 + 0.25) / 2; 0x800000
  // is -8388608/8388608 = -1; a muted track that is also soloed sounds alone; a solo on an empty
  // slot silences nobody.
  const std::vector<Case> cases = {
      {"pan centre", 2, {{constant16(16384), 1.0f, 0.0f}}, {kCentre * 0.5f, std::sin(0.25f * std::numbers::pi_v<float>) * 0.5f}},
      {"pan full left", 2, {{constant16(16384), 1.0f, -1.0f}}, {0.5f, 0.0f}},
      {"pan 5 is full right", 2, {{constant16(16384), 1.0f, 5.0f}}, {std::cos(0.5f * std::numbers::pi_v<float>) * 0.5f, 0.5f}},
      {"mono output sums without pan", 1, {{constant16(16384), 1.0f, 1.0f}, {constant16(8192), 1.0f, 0.3f}}, {0.75f}},
      {"six channels", 6, {{constant16(16384)}}, {0.5f, 0.0f, 0.25f, 0.25f, 0.25f, 0.25f}},
      {"stereo source is the mean", 2, {{make_source(pcm16({16384, 8192, 16384, 8192}), 44100, 2, 16)}}, {0.375f, 0.0f}},
      {"16-bit minimum", 2, {{constant16(-32768)}}, {-1.0f, 0.0f}},
      {"24-bit minimum", 2, {{s24(0x00, 0x00, 0x80)}}, {-1.0f, 0.0f}},
      {"24-bit maximum", 2, {{s24(0xff, 0xff, 0x7f)}}, {8388607.0f / 8388608.0f, 0.0f}},
      {"32-bit float", 2, {{make_source(f32le({0.75f, 0.75f}), 44100, 1, 32)}}, {0.75f, 0.0f}},
      {"8-bit plays silence", 2, {{make_source(Bytes{200, 200}, 44100, 1, 8)}}, {0.0f, 0.0f}},
      {"gain scales", 2, {{constant16(8192), 2.0f}}, {0.5f, 0.0f}},
      {"gain 0 is skipped", 2, {{constant16(8192), 0.0f}, {constant16(4096)}}, {0.125f, 0.0f}},
      {"muted is silent", 2, {{constant16(8192), 1.0f, -1.0f, true}, {constant16(4096)}}, {0.125f, 0.0f}},
      {"solo wins over mute", 2, {{constant16(8192), 1.0f, -1.0f, true, true}, {constant16(4096)}}, {0.25f, 0.0f}},
      {"solo without source counts for nothing", 2, {{constant16(8192)}, {nullptr, 1.0f, -1.0f, false, true}}, {0.25f, 0.0f}},
  };
  for (const Case& c : cases) {
    TestEngine t(c.out_channels);
    std::vector<std::shared_ptr<const TrackSource>> list;
    for (const Slot& s : c.slots) list.push_back(s.src);
    load(t, list);
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      send(t, AudioCommand::set_volume(i, c.slots[i].gain));
      send(t, AudioCommand::set_pan(i, c.slots[i].pan));
      send(t, AudioCommand::set_mute(i, c.slots[i].mute));
      send(t, AudioCommand::set_solo(i, c.slots[i].solo));
    }
    send(t, AudioCommand::play());
    // Two frames: the position advances by exactly 2 once playing.
    auto buf = t.stream->pump(2);
    ASSERT_EQ(buf.size(), 2u * c.out_channels) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(buf[i], c.want[i], 1e-6) << c.name << " sample " << i;
    EXPECT_EQ(t.engine->shared->position.load(), 2u) << c.name;
  }
}

TEST(Mixer, PanIsStoredClamped) {
  TestEngine t;
  send(t, AudioCommand::set_pan(3, 5.0f));
  send(t, AudioCommand::set_pan(4, -7.0f));
  // The pump applies the pans before any track is loaded, so the load must keep them.
  t.stream->pump(1);
  // Read back through the sound: full right and full left.
  load(t, {nullptr, nullptr, nullptr, constant16(16384), constant16(8192)});
  send(t, AudioCommand::play());
  auto buf = t.stream->pump(1);
  // Slot 4's -7 is held as -1, putting 8192 (0.25) on the left; slot 3's 5 is held as 1, putting
  // 16384 (0.5) on the right.
  EXPECT_NEAR(buf[0], 0.25f, 1e-6);
  EXPECT_NEAR(buf[1], 0.5f, 1e-6);
}

TEST(Mixer, RateMappingPicksTheSourceFrame) {
  // A ramp: frame i holds i, so the output tells which source frame played.
  std::vector<std::int16_t> ramp(2000);
  for (int i = 0; i < 2000; ++i) ramp[i] = static_cast<std::int16_t>(i);
  for (std::uint32_t src_rate : {48000u, 44100u}) {
    TestEngine t(1, 44100);
    load(t, {make_source(pcm16(ramp), src_rate, 1, 16)});
    send(t, AudioCommand::play());
    auto buf = t.stream->pump(1000);
    for (std::uint64_t p : {0ull, 1ull, 11ull, 500ull, 999ull}) {
      // A 48 kHz source plays source frame 48000 x p / 44100, truncated: p = 11 gives 11, p = 500
      // gives 544, p = 999 gives 1087.
      std::uint64_t want = src_rate == 44100 ? p : 48000 * p / 44100;
      // The ramp's value i plays as i/32768, so scaling back gives the frame number.
      EXPECT_EQ(std::lround(buf[p] * 32768.0f), static_cast<long>(want)) << src_rate << " at " << p;
    }
  }
}

TEST(Mixer, TransportAndSeeks) {
  TestEngine t(2, 44100);
  load(t, {constant16(16384, 100)});
  // A negative seek lands at frame 0.
  send(t, AudioCommand::seek(-1.0));
  send(t, AudioCommand::play());
  t.stream->pump(10);
  EXPECT_EQ(t.engine->shared->position.load(), 10u);
  send(t, AudioCommand::pause());
  auto paused = t.stream->pump(10);
  EXPECT_EQ(t.engine->shared->position.load(), 10u);
  EXPECT_EQ(paused[0], 0.0f);
  EXPECT_FALSE(t.engine->shared->playing.load());

  struct Seek {
    double seconds;
    std::uint64_t want;
  };
  // NaN lands at 0, 1e30 saturates at the largest u64, and 3.5 s is 154350 frames.
  for (const Seek& s : {Seek{-1.0, 0}, Seek{std::nan(""), 0}, Seek{1e30, std::numeric_limits<std::uint64_t>::max()},
                        Seek{3.5, 154350}}) {
    send(t, AudioCommand::seek(s.seconds));
    t.stream->pump(1);
    EXPECT_EQ(t.engine->shared->position.load(), s.want) << s.seconds;
  }
  // Past the end of the data: silence, and the position counts on (saturating at the top).
  send(t, AudioCommand::seek(1.0));
  send(t, AudioCommand::play());
  auto past = t.stream->pump(4);
  for (float v : past) EXPECT_EQ(v, 0.0f);
  // 1.0 s is 44100 frames, past the 100-frame source; four silent frames take it to 44104.
  EXPECT_EQ(t.engine->shared->position.load(), 44104u);
  send(t, AudioCommand::seek(1e30));
  t.stream->pump(4);
  EXPECT_EQ(t.engine->shared->position.load(), std::numeric_limits<std::uint64_t>::max());

  send(t, AudioCommand::stop());
  t.stream->pump(4);
  EXPECT_EQ(t.engine->shared->position.load(), 0u);
  EXPECT_FALSE(t.engine->shared->playing.load());
}

TEST(Mixer, LoadsFillSlotsAndKeepSettings) {
  TestEngine t(1);
  std::vector<std::shared_ptr<const TrackSource>> seventy;
  // Seventy tracks of value 1/32768 each, but only 64 slots exist.
  for (int i = 0; i < 70; ++i) seventy.push_back(constant16(1));
  load(t, seventy);
  send(t, AudioCommand::play());
  auto buf = t.stream->pump(1);
  EXPECT_NEAR(buf[0], 64.0f / 32768.0f, 1e-9);  // only 64 of them sound

  std::vector<std::shared_ptr<const TrackSource>> twenty(20, constant16(1));
  load(t, twenty);
  send(t, AudioCommand::set_volume(15, 3.0f));
  send(t, AudioCommand::set_volume(64, 100.0f));  // no such slot: nothing changes
  send(t, AudioCommand::set_mute(200, true));
  buf = t.stream->pump(1);
  // Twenty tracks, slot 15 at gain 3: 19 + 3 = 22 units; the set_volume on slot 64 and the mute on
  // slot 200 land on no slot.
  EXPECT_NEAR(buf[0], 22.0f / 32768.0f, 1e-9);

  std::vector<std::shared_ptr<const TrackSource>> ten(10, constant16(1));
  load(t, ten);
  buf = t.stream->pump(1);
  // Ten tracks: 10 units.
  EXPECT_NEAR(buf[0], 10.0f / 32768.0f, 1e-9);  // slots 10-19 are empty now
  load(t, twenty);
  buf = t.stream->pump(1);
  EXPECT_NEAR(buf[0], 22.0f / 32768.0f, 1e-9);  // slot 15 kept its gain across loads
}

TEST(Mixer, ReplacedSourcesAreReleasedByTheCommandSide) {
  TestEngine t;
  auto first = constant16(1);
  std::weak_ptr<const TrackSource> watch = first;
  // The engine now holds the only reference to the source.
  load(t, {std::move(first)});
  t.stream->pump(1);
  // Loading an empty list replaces the one holding the source.
  load(t, {});
  t.stream->pump(1);
  // The callback let go of it but does not free it under its deadline.
  EXPECT_FALSE(watch.expired());
  send(t, AudioCommand::pause());
  // The next command sent on the engine's side releases the replaced source.
  EXPECT_TRUE(watch.expired());
}

namespace {
// The mix frame by frame, pan gains recomputed per frame: what the callback must equal bit for bit.
std::vector<float> reference_mix(const std::vector<std::shared_ptr<const TrackSource>>& src, const std::vector<float>& gains,
                                 const std::vector<float>& pans, std::size_t frames, std::uint16_t ch) {
  // Only the first two channels are written, so the reference fits stereo output.
  std::vector<float> out(frames * ch);
  for (std::size_t p = 0; p < frames; ++p) {
    float L = 0.0f, R = 0.0f;
    for (std::size_t i = 0; i < src.size(); ++i) {
      const TrackSource& s = *src[i];
      // A zero gain skips the track, as in the engine.
      if (gains[i] == 0.0f) continue;
      std::size_t fb = static_cast<std::size_t>(s.bits_per_sample / 8) * s.channels;
      // A frame past the source's end adds nothing.
      if (p >= s.data_len / fb) continue;
      float sum = 0.0f;
      for (std::size_t c = 0; c < s.channels; ++c) {
        // Samples are read as 16-bit, two bytes each, like every source in this test.
        const unsigned char* q = s.data() + p * fb + c * 2;
        sum += static_cast<float>(static_cast<std::int16_t>(q[0] | (q[1] << 8))) * (1.0f / 32768.0f);
      }
      // Mono is used as read and stereo is averaged; the division matches the engine's rounding.
      float value = s.channels == 1 ? sum : sum / static_cast<float>(s.channels);
      float v = gains[i] * value;
      // Pan -1 maps to angle 0 and pan 1 to pi/2.
      float angle = (pans[i] + 1.0f) * 0.25f * std::numbers::pi_v<float>;
      L += std::cos(angle) * v;
      R += std::sin(angle) * v;
    }
    out[p * ch] = L;
    out[p * ch + 1] = R;
  }
  return out;
}
}  // namespace

TEST(Mixer, BitIdenticalToTheFrameByFrameMix) {
  // A fixed seed makes the random mix the same on every run.
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_real_distribution<float> pan(-1.0f, 1.0f), gain(0.0f, 2.0f);
  std::vector<std::shared_ptr<const TrackSource>> src;
  std::vector<float> gains, pans;
  for (int i = 0; i < 64; ++i) {
    // Every third source is stereo, so mono and stereo frame reads are both compared.
    std::uint16_t ch = i % 3 == 0 ? 2 : 1;
    // Lengths of 700 to 1519 frames, so 1500 frames run past most sources' ends.
    std::vector<std::int16_t> s(static_cast<std::size_t>(700 + i * 13) * ch);  // different lengths
    for (auto& v : s) v = static_cast<std::int16_t>(sample(rng));
    src.push_back(make_source(pcm16(s), 44100, ch, 16));
    // Every seventh gain is zero, to compare the skipped-track path too.
    gains.push_back(i % 7 == 0 ? 0.0f : gain(rng));
    pans.push_back(pan(rng));
  }
  TestEngine t(2);
  load(t, src);
  for (std::size_t i = 0; i < 64; ++i) {
    send(t, AudioCommand::set_volume(i, gains[i]));
    send(t, AudioCommand::set_pan(i, pans[i]));
  }
  send(t, AudioCommand::play());
  auto got = t.stream->pump(1500);
  auto want = reference_mix(src, gains, pans, 1500, 2);
  ASSERT_EQ(got.size(), want.size());
  // Exact float equality, not a tolerance.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
}

TEST(EngineQueue, FullAndClosed) {
  stores_test::LogCapture log;
  TestEngine t;
  // Shortens the waiting send's wait so the test runs in 50 ms.
  t.engine->full_queue_wait = std::chrono::milliseconds(50);
  // No pump runs, so these fill the queue to capacity and stay there.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) try_send_audio_command(*t.engine, AudioCommand::set_volume(0, 0.5f));
  // Non-waiting sends drop silently; a waiting one gives up after its bounded wait.
  try_send_audio_command(*t.engine, AudioCommand::set_volume(0, 0.25f));
  auto before = std::chrono::steady_clock::now();
  send(t, AudioCommand::play());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  // While it waits, the send wakes the stream so the callback can drain the queue.
  EXPECT_GT(t.stream->wakes, 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] audio_engine audio command queue full; command dropped");
  t.stream->pump(1);
  // The dropped play never reached the callback, so the engine is still stopped.
  EXPECT_FALSE(t.engine->shared->playing.load());  // the dropped Play never arrived

  // The callback side gone: waiting sends log and drop, others drop silently.
  t.stream->data = nullptr;
  try_send_audio_command(*t.engine, AudioCommand::set_volume(0, 0.5f));
  send(t, AudioCommand::play());
  lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[WARN] audio_engine audio command channel closed");
}

TEST(EngineErrors, OneWarningPerSecond) {
  stores_test::LogCapture log;
  // A fake clock, moved only by the test.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Ten reports 50 ms apart fall within one second, so only the first is logged; the eleventh, one
  // second later, is logged with the running total of 11 reports.
  StreamErrorLog errors([&] { return now; });
  for (int i = 0; i < 10; ++i) {
    errors.report("underrun");
    now += std::chrono::milliseconds(50);
  }
  now += std::chrono::milliseconds(1000);
  errors.report("device gone");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WARN] audio_engine Audio output stream error: underrun (total 1)",
                                                   "[WARN] audio_engine Audio output stream error: device gone (total 11)"}));
}

TEST(EngineStart, ConfigurationChoice) {
  using F = SampleFormat;
  struct Case {
    const char* name;
    std::function<void(FakeOutput&)> setup;
    std::string error;  // empty: starts
    StreamConfig want{};
  };
  // The 44.1 kHz rate is taken when the range allows it, otherwise the range's maximum. With an
  // integer default the first float range in the list is used with the default's channel count, 2
  // rather than 8, and a range without 44.1 kHz gives its nearest rate, 48000.
  const std::vector<Case> cases = {
      {"44.1 kHz inside the range", [](FakeOutput& o) { o.def = {2, 8000, 192000, F::F32}; }, "", {2, 44100}},
      {"range maximum otherwise", [](FakeOutput& o) { o.def = {6, 48000, 96000, F::F32}; }, "", {6, 96000}},
      {"first float range, default channel count",
       [](FakeOutput& o) {
         o.def = {2, 8000, 48000, F::I16};
         o.ranges = {{2, 8000, 48000, F::I16}, {8, 8000, 48000, F::F32}, {2, 8000, 48000, F::F32}};
       },
       "",
       {2, 44100}},
      {"float range without the rate takes its nearest", [](FakeOutput& o) {
         o.def = {2, 8000, 48000, F::I16};
         o.ranges = {{2, 48000, 48000, F::F32}};
       }, "", {2, 48000}},
      {"no device", [](FakeOutput& o) { o.device_error = "cannot open"; }, "Audio config error: cannot open"},
      {"no default configuration", [](FakeOutput& o) { o.default_ok = false; }, "Audio config error: no config"},
      {"ranges cannot be listed",
       [](FakeOutput& o) {
         o.def.format = F::I16;
         o.list_ok = false;
       },
       "supported_output_configs: cannot list"},
      {"no float range",
       [](FakeOutput& o) {
         o.def.format = F::I16;
         o.ranges = {{2, 8000, 48000, F::I16}};
       },
       "No F32 audio output format available on the default device"},
      {"stream fails", [](FakeOutput& o) { o.build_error = "busy"; }, "Failed to build audio stream: busy"},
  };
  for (const Case& c : cases) {
    FakeOutput o;
    c.setup(o);
    // An engine comes only with an empty error; each failure case checks both the text and the
    // missing engine.
    EngineStart s = start_audio_engine(o);
    EXPECT_EQ(s.error, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(s.engine) << c.name;
      continue;
    }
    ASSERT_TRUE(s.engine) << c.name;
    EXPECT_EQ(o.built.channels, c.want.channels) << c.name;
    EXPECT_EQ(o.built.rate, c.want.rate) << c.name;
    EXPECT_EQ(s.engine->sample_rate, c.want.rate) << c.name;
    // Built, not playing: the first start resumes it once.
    EXPECT_EQ(o.stream->plays, 0) << c.name;
    ensure_output_started(*s.engine);
    // A second start does not play the stream again.
    ensure_output_started(*s.engine);
    EXPECT_EQ(o.stream->plays, 1) << c.name;
  }
}
