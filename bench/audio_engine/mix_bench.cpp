// The mixing callback: 64 stereo 16-bit tracks at 48 kHz into a stereo 48 kHz output,
// 1024-frame buffers. ns_per_frame is the cost of one output frame; the real-time budget
// of a frame at 48 kHz is 20,833 ns. BM_MixFrameByFrame is the same mix with the pan gains
// recomputed for every track and frame, for comparison.
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_engine/engine.h"

namespace {

using namespace stemcard::audio;

// Number of tracks loaded into the mixer, and the number of sources that make_tracks builds.
constexpr std::size_t kTracks = 64;
constexpr std::size_t kBuffer = 1024;
// Each source holds 20 s at 48 kHz, 960,000 frames. Both benchmarks go back to frame 0 before a
// 1024-frame buffer would run past this.
constexpr std::size_t kSourceFrames = 48000 * 20;

// Each source is an anonymous private mapping of kSourceFrames * 4 bytes, which is two 16-bit
// samples per frame. It is filled from a generator with the fixed seed 1, so every run mixes the
// same random samples. data_len is set equal to mapping_len.
std::vector<std::shared_ptr<const TrackSource>> make_tracks() {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<std::shared_ptr<const TrackSource>> out;
  for (std::size_t t = 0; t < kTracks; ++t) {
    auto s = std::make_shared<TrackSource>();
    // 960,000 frames * 4 bytes = 3,840,000 bytes per track, about 246 MB for all 64.
    std::size_t len = kSourceFrames * 4;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* p = static_cast<std::int16_t*>(m);
    for (std::size_t i = 0; i < kSourceFrames * 2; ++i) p[i] = static_cast<std::int16_t>(d(rng));
    s->mapping = static_cast<const unsigned char*>(m);
    s->mapping_len = len;
    s->data_len = len;
    s->sample_rate = 48000;
    s->channels = 2;
    s->bits_per_sample = 16;
    out.push_back(std::move(s));
  }
  return out;
}

// The function-local static builds the sources once, on the first call, and both benchmarks share
// them. Each benchmark calls this before its timed loop, so the cost of building them stays out of
// the timings.
const std::vector<std::shared_ptr<const TrackSource>>& tracks() {
  static auto t = make_tracks();
  return t;
}

void BM_MixCallback(benchmark::State& state) {
  auto shared = std::make_shared<EngineShared>();
  MixerState mixer(shared, 48000, 2);
  shared->commands.try_push(AudioCommand::load_tracks(new TrackList(tracks())));
  for (std::size_t i = 0; i < kTracks; ++i) {
    // Pans run from -1.0 for track 0 up to -1 + 2 * 63 / 64 = 0.96875 for track 63, in steps of
    // 1/32. Every volume is 0.5.
    shared->commands.try_push(AudioCommand::set_pan(i, -1.0f + 2.0f * static_cast<float>(i) / kTracks));
    shared->commands.try_push(AudioCommand::set_volume(i, 0.5f));
  }
  shared->commands.try_push(AudioCommand::play());
  std::vector<float> buf(kBuffer * 2);
  for (auto _ : state) {
    // When position + 1024 would pass 960,000 frames, a seek to 0.0 is queued before the mix, so
    // no buffer reads past the end of the source.
    if (mixer.position() + kBuffer > kSourceFrames) shared->commands.try_push(AudioCommand::seek(0.0));
    mixer.mix(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  // kIsRate divides the value by the elapsed seconds and kInvert takes the reciprocal, which gives
  // nanoseconds per output frame. For example, 1000 iterations in 0.5 s is 1,024,000 frames:
  // 1.024e-3 / 0.5 = 2.048e-3, and its inverse is about 488 ns.
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBuffer) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixCallback)->Unit(benchmark::kMicrosecond);

void BM_MixFrameByFrame(benchmark::State& state) {
  const auto& src = tracks();
  std::vector<float> gains(kTracks, 0.5f), pans(kTracks);
  for (std::size_t i = 0; i < kTracks; ++i) pans[i] = -1.0f + 2.0f * static_cast<float>(i) / kTracks;
  std::vector<float> buf(kBuffer * 2);
  std::uint64_t pos = 0;
  for (auto _ : state) {
    if (pos + kBuffer > kSourceFrames) pos = 0;
    for (std::size_t f = 0; f < kBuffer; ++f, ++pos) {
      float L = 0.0f, R = 0.0f;
      for (std::size_t i = 0; i < kTracks; ++i) {
        // A source frame is 4 bytes: left then right, each a little-endian signed 16-bit sample.
        // The bytes are put together by hand and scaled by 1/32768.
        const unsigned char* q = src[i]->data() + pos * 4;
        float sum = static_cast<float>(static_cast<std::int16_t>(q[0] | (q[1] << 8))) * (1.0f / 32768.0f) +
                    static_cast<float>(static_cast<std::int16_t>(q[2] | (q[3] << 8))) * (1.0f / 32768.0f);
        // The two channels are averaged to mono before the gain and the pan are applied.
        float v = gains[i] * (sum / 2.0f);
        // Constant-power pan. The angle goes from 0 at pan -1 to pi/2 at pan +1, and pan 0 gives
        // pi/4, where cos and sin are both about 0.707. Both are recomputed for each track and
        // each frame, and that cost is what this benchmark sets against the callback.
        float angle = (pans[i] + 1.0f) * 0.25f * std::numbers::pi_v<float>;
        L += std::cos(angle) * v;
        R += std::sin(angle) * v;
      }
      buf[f * 2] = L;
      buf[f * 2 + 1] = R;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBuffer) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixFrameByFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
