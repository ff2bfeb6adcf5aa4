#pragma once
// The preview mixer's audio engine: the command queue into the output thread, the mixer
// state the output callback owns, and the stream-error log.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_engine/bounded_queue.h"
#include "audio_engine/output.h"

namespace stemcard {

namespace audio {

inline constexpr std::size_t kMaxTracks = 64;
inline constexpr std::size_t kQueueCapacity = 256;

// One memory-mapped WAV file; immutable, shared by reference count, unmapped by the last
// holder (never on the output thread, see retired sets below).
struct TrackSource {
  TrackSource() = default;
  TrackSource(const TrackSource&) = delete;
  TrackSource& operator=(const TrackSource&) = delete;
  ~TrackSource();

  const unsigned char* mapping = nullptr;  // nullptr for an empty file
  std::size_t mapping_len = 0;
  std::size_t data_offset = 0;
  std::size_t data_len = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;

  const unsigned char* data() const { return mapping + data_offset; }
};

using TrackList = std::vector<std::shared_ptr<const TrackSource>>;

struct AudioCommand {
  enum class Kind : std::uint8_t { LoadTracks, Play, Pause, Stop, Seek, SetVolume, SetPan, SetMute, SetSolo };
  Kind kind = Kind::Play;
  TrackList* tracks = nullptr;  // LoadTracks: owned by the command until the callback takes it
  double seconds = 0.0;
  std::size_t index = 0;
  float value = 0.0f;
  bool flag = false;

  static AudioCommand load_tracks(TrackList* t) { return {Kind::LoadTracks, t}; }
  static AudioCommand play() { return {Kind::Play}; }
  static AudioCommand pause() { return {Kind::Pause}; }
  static AudioCommand stop() { return {Kind::Stop}; }
  static AudioCommand seek(double s) { return {Kind::Seek, nullptr, s}; }
  static AudioCommand set_volume(std::size_t i, float g) { return {Kind::SetVolume, nullptr, 0.0, i, g}; }
  static AudioCommand set_pan(std::size_t i, float p) { return {Kind::SetPan, nullptr, 0.0, i, p}; }
  static AudioCommand set_mute(std::size_t i, bool m) { return {Kind::SetMute, nullptr, 0.0, i, 0.0f, m}; }
  static AudioCommand set_solo(std::size_t i, bool s) { return {Kind::SetSolo, nullptr, 0.0, i, 0.0f, s}; }
};

// What the command side and the output thread share. Track sets replaced by the callback
// come back through `retired` and are freed by the next sender.
struct EngineShared {
  EngineShared() = default;
  EngineShared(const EngineShared&) = delete;
  ~EngineShared();

  BoundedQueue<AudioCommand> commands{kQueueCapacity};
  BoundedQueue<TrackList*> retired{2 * kQueueCapacity};
  std::atomic<std::uint64_t> position{0};
  std::atomic<bool> playing{false};

  // Frees the track sets the callback has let go of.
  void collect_retired();
};

struct MixerTrack {
  const TrackSource* source = nullptr;
  float gain = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
};

// Owned by the output callback alone.
class MixerState {
 public:
  MixerState(std::shared_ptr<EngineShared> shared, std::uint32_t sample_rate, std::uint16_t channels);
  ~MixerState();  // closes the queue: producers stop waiting
  MixerState(const MixerState&) = delete;
  MixerState& operator=(const MixerState&) = delete;

  // The output callback: applies every queued command, then mixes `samples` floats.
  void mix(float* buffer, std::size_t samples);

  const MixerTrack& slot(std::size_t i) const { return slots_[i]; }
  std::uint64_t position() const { return position_; }
  bool playing() const { return playing_; }
  std::uint16_t channels() const { return channels_; }

 private:
  void apply(const AudioCommand& c);

  std::shared_ptr<EngineShared> shared_;
  std::array<MixerTrack, kMaxTracks> slots_{};
  TrackList* current_ = nullptr;  // the set the slots point into
  std::uint64_t position_ = 0;
  std::uint32_t sample_rate_;
  bool playing_ = false;
  std::uint16_t channels_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Counts stream errors and logs at most one warning per second.
class StreamErrorLog {
 public:
  explicit StreamErrorLog(Clock clock);
  void report(const std::string& description);
  std::uint64_t count() const { return error_count_.load(); }

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point started_at_;
  std::atomic<std::uint64_t> error_count_{0};
  std::atomic<std::uint64_t> last_warn_ms_{0};
};

}  // namespace audio

class AudioEngine {
 public:
  AudioEngine(std::shared_ptr<audio::EngineShared> shared, std::uint32_t sample_rate)
      : shared(std::move(shared)), sample_rate(sample_rate) {}

  std::shared_ptr<audio::EngineShared> shared;
  std::unique_ptr<audio::OutputStream> stream;
  std::mutex loaded_mutex;
  audio::TrackList loaded_tracks;
  std::uint32_t sample_rate;
  std::atomic<bool> output_started{false};
  // How long a waiting send waits for room before it drops its command.
  std::chrono::milliseconds full_queue_wait{2000};

  // Seconds played: position / sample rate.
  double time_seconds() const;
};

// Waits while the queue is full (at most full_queue_wait, then drops with a WARN); a closed
// queue drops with the WARN "audio command channel closed".
void send_audio_command(AudioEngine& engine, audio::AudioCommand command);
// Drops silently when the queue is full or closed.
void try_send_audio_command(AudioEngine& engine, audio::AudioCommand command);
// The first call resumes the output stream; later calls do nothing.
void ensure_output_started(AudioEngine& engine);

struct EngineStart {
  std::shared_ptr<AudioEngine> engine;
  std::string error;  // set when engine is empty
};
// Opens the default device of `output` and builds the stream (not yet playing).
EngineStart start_audio_engine(audio::AudioOutput& output, audio::Clock clock = {});

}  // namespace stemcard
