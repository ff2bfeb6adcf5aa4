/*
 * Runs the mixer on the audio output thread and handles the command side that feeds it. Senders
 * push `AudioCommand`s into `EngineShared::commands`; `MixerState::mix`, the stream's data
 * callback, drains them at the start of each buffer and then sums every sounding track into the
 * interleaved float buffer. A loaded track set passes to the mixer through its command, and the
 * set it replaces comes back through `retired`. Each send frees those sets, so no free or munmap
 * happens under the output deadline. `start_audio_engine` chooses a float format and rate and
 * builds a stream that owns the mixer and the error log through its callbacks.
 */
#include "audio_engine/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "troubleshoot/log.h"

namespace stemcard {
namespace audio {

TrackSource::~TrackSource() {
  // An empty file has no mapping, so there is nothing to unmap.
  if (mapping) ::munmap(const_cast<unsigned char*>(mapping), mapping_len);
}

EngineShared::~EngineShared() {
  // Retired sets go first. Then any `LoadTracks` command left in the queue still owns its list and
  // frees it here.
  collect_retired();
  // Track sets of commands the callback never took.
  while (auto c = commands.try_pop())
    if (c->kind == AudioCommand::Kind::LoadTracks) delete c->tracks;
}

void EngineShared::collect_retired() {
  while (auto t = retired.try_pop()) delete *t;
}

namespace {

// Unsigned overflow wraps, so a result smaller than `a` means it went past the top. For example,
// max + 1 wraps to 0, which is less than max, so max is returned.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Rounds towards zero; negative and NaN give 0, values past the range its maximum.
std::uint64_t sat_u64(double x) {
  // `!(x > 0.0)` is true for zero, negatives and NaN alike. 2^64 is the first double that would
  // overflow the cast.
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Everything the frame loop needs of one sounding slot, worked out once per buffer. The
// pan gains are the same for every frame, so computing them here changes no output bit.
struct Voice {
  const unsigned char* data;
  std::uint64_t frames;  // whole frames in the data
  std::size_t frame_bytes;
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bytes_per_sample;
  float gain;
  float left;
  float right;
};

template <int Bytes>
inline float decode(const unsigned char* p) {
  if constexpr (Bytes == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  } else if constexpr (Bytes == 3) {
    std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16);
    // Shifting the 24-bit value into the top byte and arithmetic-shifting back copies bit 23
    // upward. For bytes 00 00 80: u = 0x800000, which becomes -8388608, and that scales to -1.0.
    std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend from bit 23
    return static_cast<float>(v) * (1.0f / 8388608.0f);
  } else if constexpr (Bytes == 2) {
    // A little-endian 16-bit value, reinterpreted as signed and scaled so that -32768 maps to
    // -1.0.
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else {
    // Any other width decodes as silence.
    return 0.0f;
  }
}

// Ch is the source's channel count when known at compile time (1 or 2), else 0.
template <int Bytes, int Ch>
inline float frame_value(const Voice& v, const unsigned char* frame) {
  if constexpr (Ch == 1) {
    return decode<Bytes>(frame);
  } else if constexpr (Ch == 2) {
    // Halving is exact, so this equals the division by the channel count.
    return (decode<Bytes>(frame) + decode<Bytes>(frame + Bytes)) * 0.5f;
  } else {
    // The generic path averages every channel into one mono value per frame.
    if (v.channels == 1) return decode<Bytes>(frame);
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < v.channels; ++c)
      sum += decode<Bytes>(frame + static_cast<std::size_t>(c) * v.bytes_per_sample);
    return sum / static_cast<float>(v.channels);
  }
}

template <int Bytes, int Ch>
inline void add_frame(const Voice& v, const unsigned char* frame, bool mono, float& l, float& r) {
  float x = v.gain * frame_value<Bytes, Ch>(v, frame);
  // Mono output ignores pan and takes the track's full gain.
  if (mono) {
    l += x;
  } else {
    l += v.left * x;
    r += v.right * x;
  }
}

// Adds one voice to n frames starting at output position pos.
template <int Bytes, int Ch>
void add_voice(const Voice& v, std::uint64_t pos, std::size_t n, std::uint32_t out_rate, bool mono, float* L, float* R) {
  if (v.rate == out_rate) {
    // Source frame = output position: the frames that hold data are one run.
    if (pos >= v.frames) return;
    // Only frames that exist are added. The rest of the chunk stays as it is, so a track shorter
    // than the mix falls silent.
    auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n, v.frames - pos));
    const unsigned char* d = v.data + pos * v.frame_bytes;
    for (std::size_t f = 0; f < m; ++f) add_frame<Bytes, Ch>(v, d + f * v.frame_bytes, mono, L[f], R[f]);
    return;
  }
  for (std::size_t f = 0; f < n; ++f) {
    std::uint64_t p = sat_add(pos, f);
    // Picks the source frame at or below the resampled position, with no interpolation. For
    // example, a 48000 Hz source on 44100 Hz output at position 441 uses frame 48000·441/44100 =
    // 480.
    std::uint64_t sf = sat_u64(static_cast<double>(v.rate) * static_cast<double>(p) / static_cast<double>(out_rate));
    // Past the end of the source this output frame gets nothing from this voice; later frames are
    // still checked.
    if (sf >= v.frames) continue;
    add_frame<Bytes, Ch>(v, v.data + sf * v.frame_bytes, mono, L[f], R[f]);
  }
}

template <int Bytes>
void add_voice_of_width(const Voice& v, std::uint64_t pos, std::size_t n, std::uint32_t out_rate, bool mono, float* L,
                        float* R) {
  // One and two channels get their own compiled loops; any other count goes through the generic
  // loop.
  switch (v.channels) {
    case 1: add_voice<Bytes, 1>(v, pos, n, out_rate, mono, L, R); break;
    case 2: add_voice<Bytes, 2>(v, pos, n, out_rate, mono, L, R); break;
    default: add_voice<Bytes, 0>(v, pos, n, out_rate, mono, L, R); break;
  }
}

}  // namespace

MixerState::MixerState(std::shared_ptr<EngineShared> shared, std::uint32_t sample_rate, std::uint16_t channels)
    : shared_(std::move(shared)), sample_rate_(sample_rate), channels_(channels) {}

MixerState::~MixerState() {
  // Closing the queue makes waiting senders give up and drop their command.
  shared_->commands.close();
  // The track set the slots point into belongs to the mixer, so it is freed with it.
  delete current_;
}

void MixerState::apply(const AudioCommand& c) {
  using K = AudioCommand::Kind;
  switch (c.kind) {
    case K::LoadTracks: {
      TrackList* next = c.tracks;
      // Slots past the end of the new list are cleared, and a null list clears them all. Gain,
      // pan, mute and solo stay on each slot across loads.
      for (std::size_t i = 0; i < kMaxTracks; ++i)
        slots_[i].source = next && i < next->size() ? (*next)[i].get() : nullptr;
      // Freeing the old set (and unmapping its files) is left to the command side.
      if (current_ && !shared_->retired.try_push(current_)) {
        // Cannot happen while senders collect; leaking beats freeing under the deadline.
      }
      current_ = next;
      return;
    }
    case K::Play:
      playing_ = true;
      shared_->playing.store(true);
      return;
    case K::Pause:
      playing_ = false;
      shared_->playing.store(false);
      return;
    case K::Stop:
      playing_ = false;
      position_ = 0;
      shared_->playing.store(false);
      shared_->position.store(0);
      return;
    case K::Seek:
      // Seconds become output frames at the stream rate. For example, 1.5 s at 44100 Hz gives
      // frame 66150; negative seconds give 0.
      position_ = sat_u64(static_cast<double>(sample_rate_) * c.seconds);
      shared_->position.store(position_);
      return;
    default: break;
  }
  // Only per-track commands get here, and an index past the slot array is ignored.
  if (c.index >= kMaxTracks) return;
  MixerTrack& t = slots_[c.index];
  switch (c.kind) {
    case K::SetVolume: t.gain = c.value; break;
    case K::SetPan: t.pan = std::clamp(c.value, -1.0f, 1.0f); break;
    case K::SetMute: t.mute = c.flag; break;
    case K::SetSolo: t.solo = c.flag; break;
    default: break;
  }
}

void MixerState::mix(float* buffer, std::size_t samples) {
  while (auto c = shared_->commands.try_pop()) apply(*c);
  // Silence is written and the position stays put.
  if (!playing_ || channels_ == 0) {
    std::fill(buffer, buffer + samples, 0.0f);
    return;
  }
  bool any_solo = false;
  // A solo counts only on a slot that has a source.
  for (const MixerTrack& t : slots_) any_solo |= t.solo && t.source;

  std::array<Voice, kMaxTracks> voices;
  std::size_t nv = 0;
  for (const MixerTrack& t : slots_) {
    if (!t.source) continue;
    // While any track is soloed only soloed tracks sound, whatever their mute. Otherwise unmuted
    // tracks sound. A zero gain is skipped either way.
    if (!(any_solo ? t.solo : !t.mute) || t.gain == 0.0f) continue;
    const TrackSource& s = *t.source;
    std::size_t bps = s.bits_per_sample / 8;
    std::size_t frame_bytes = bps * s.channels;
    // A zero frame size (under 8 bits per sample, or no channels) is skipped. This also keeps the
    // division in the frame count below from dividing by zero.
    if (frame_bytes == 0) continue;
    // Pan maps -1..1 to 0..π/2, giving constant-power gains. Pan -1 gives cos = 1 and sin = 0
    // (left only), and pan 0 gives about 0.707 on each side.
    float angle = (t.pan + 1.0f) * 0.25f * std::numbers::pi_v<float>;
    voices[nv++] = Voice{s.data(), s.data_len / frame_bytes, frame_bytes, s.sample_rate, s.channels,
                         static_cast<std::uint16_t>(bps), t.gain, std::cos(angle), std::sin(angle)};
  }

  const std::size_t ch = channels_;
  const bool mono = ch == 1;
  std::size_t frames = samples / ch;
  constexpr std::size_t kChunk = 256;
  // Fixed stack buffers of 256 frames mean no allocation on the output thread.
  float L[kChunk];
  float R[kChunk];
  for (std::size_t done = 0; done < frames;) {
    std::size_t n = std::min(kChunk, frames - done);
    std::fill(L, L + n, 0.0f);
    std::fill(R, R + n, 0.0f);
    for (std::size_t i = 0; i < nv; ++i) {
      const Voice& v = voices[i];
      switch (v.bytes_per_sample) {
        case 2: add_voice_of_width<2>(v, position_, n, sample_rate_, mono, L, R); break;
        case 3: add_voice_of_width<3>(v, position_, n, sample_rate_, mono, L, R); break;
        case 4: add_voice_of_width<4>(v, position_, n, sample_rate_, mono, L, R); break;
        // An unsupported sample width uses the zero-width decoder and so adds silence.
        default: add_voice<0, 0>(v, position_, n, sample_rate_, mono, L, R); break;
      }
    }
    float* out = buffer + done * ch;
    for (std::size_t f = 0; f < n; ++f, out += ch) {
      out[0] = L[f];
      if (!mono) {
        out[1] = R[f];
        float rest = (L[f] + R[f]) * 0.5f;
        // Channels beyond the second get the average of left and right.
        for (std::size_t c = 2; c < ch; ++c) out[c] = rest;
      }
      position_ = sat_add(position_, 1);
      // Published per frame with relaxed order; `time_seconds` only needs the latest count.
      shared_->position.store(position_, std::memory_order_relaxed);
    }
    done += n;
  }
}

StreamErrorLog::StreamErrorLog(Clock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to the steady clock. The start time is then taken from whichever
  // clock is in use.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  started_at_ = clock_();
}

void StreamErrorLog::report(const std::string& description) {
  // The count goes up for every error, including ones whose warning is held back.
  std::uint64_t total = error_count_.fetch_add(1) + 1;
  auto elapsed = clock_() - started_at_;
  // A clock reading before the start counts as 0 ms.
  std::uint64_t now =
      elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::uint64_t last = last_warn_ms_.load();
  std::uint64_t since = now > last ? now - last : 0;
  // The first error always warns. After that, a warning needs at least 1000 ms since the last one,
  // and it reports the running total.
  if (total == 1 || since >= 1000) {
    last_warn_ms_.store(now);
    LOG_WARN("audio_engine", fmt::format("Audio output stream error: {} (total {})", description, total));
  }
}

}  // namespace audio

double AudioEngine::time_seconds() const {
  // Position counts output frames, so dividing by the stream rate gives seconds.
  return static_cast<double>(shared->position.load()) / static_cast<double>(sample_rate);
}

namespace {
// A `LoadTracks` command that is not delivered still owns its list, so the list is freed here.
void drop(audio::AudioCommand& c) {
  if (c.kind == audio::AudioCommand::Kind::LoadTracks) delete c.tracks;
}
}  // namespace

void send_audio_command(AudioEngine& engine, audio::AudioCommand command) {
  audio::EngineShared& q = *engine.shared;
  // Each send first frees retired track sets, which keeps room in `retired` for the mixer's next
  // push.
  q.collect_retired();
  auto deadline = std::chrono::steady_clock::now() + engine.full_queue_wait;
  for (;;) {
    // The closed check is repeated on every attempt, so a mixer destroyed mid-wait ends the wait.
    if (q.commands.closed()) {
      drop(command);
      LOG_WARN("audio_engine", "audio command channel closed");
      return;
    }
    if (q.commands.try_push(command)) break;
    // The callback drains the queue at its next buffer; a stalled device must not hold
    // the window for ever.
    if (engine.stream) engine.stream->wake();
    if (std::chrono::steady_clock::now() >= deadline) {
      drop(command);
      LOG_WARN("audio_engine", "audio command queue full; command dropped");
      return;
    }
    // A 1 ms poll until there is room or the `full_queue_wait` deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Wakes the stream so the command takes effect even before playback starts.
  if (engine.stream) engine.stream->wake();
}

void try_send_audio_command(AudioEngine& engine, audio::AudioCommand command) {
  audio::EngineShared& q = *engine.shared;
  q.collect_retired();
  // Never waits: a full or closed queue drops the command and frees any track list it owns.
  if (q.commands.closed() || !q.commands.try_push(command)) {
    drop(command);
    return;
  }
  if (engine.stream) engine.stream->wake();
}

void ensure_output_started(AudioEngine& engine) {
  // `exchange` returns the old flag, so only the first caller reaches `play()`. The result of
  // `play()` is not checked.
  if (engine.output_started.exchange(true)) return;
  if (engine.stream) (void)engine.stream->play();
}

EngineStart start_audio_engine(audio::AudioOutput& output, audio::Clock clock) {
  using namespace audio;
  std::string err;
  std::unique_ptr<OutputDevice> device = output.default_device(err);
  if (!device) return {nullptr, fmt::format("Audio config error: {}", err)};

  ConfigRange def;
  if (!device->default_config(def, err)) return {nullptr, fmt::format("Audio config error: {}", err)};
  // 44100 Hz is used when the default range holds it; otherwise the range's top rate is used. For
  // example, 48000..96000 gives 96000.
  std::uint32_t rate = def.min_rate <= 44100 && 44100 <= def.max_rate ? 44100 : def.max_rate;

  if (def.format != SampleFormat::F32) {
    std::vector<ConfigRange> ranges;
    if (!device->supported_configs(ranges, err)) return {nullptr, fmt::format("supported_output_configs: {}", err)};
    // Takes the first float range in the device's listed order.
    auto it = std::find_if(ranges.begin(), ranges.end(), [](const ConfigRange& r) { return r.format == SampleFormat::F32; });
    if (it == ranges.end()) return {nullptr, "No F32 audio output format available on the default device"};
    // A float range that does not hold the chosen rate: its nearest rate plays.
    rate = std::clamp(rate, it->min_rate, std::max(it->min_rate, it->max_rate));
  }

  // The channel count always comes from the default configuration, even when a separate float
  // range was chosen.
  StreamConfig config{def.channels, rate};
  auto shared = std::make_shared<EngineShared>();
  auto mixer = std::make_shared<MixerState>(shared, rate, def.channels);
  auto errors = std::make_shared<StreamErrorLog>(std::move(clock));
  auto engine = std::make_shared<AudioEngine>(shared, rate);
  // The data and error lambdas hold the mixer and the error log by shared pointer, so the stream
  // keeps both alive.
  engine->stream = device->build_stream(
      config, [mixer](float* buf, std::size_t n) { mixer->mix(buf, n); },
      [errors](const std::string& d) { errors->report(d); }, err);
  if (!engine->stream) return {nullptr, fmt::format("Failed to build audio stream: {}", err)};
  // The stream is built but not playing; `ensure_output_started` starts it.
  return {engine, {}};
}

}  // namespace stemcard
