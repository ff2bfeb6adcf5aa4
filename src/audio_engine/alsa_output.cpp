/*
 * Plays audio through ALSA: alsa_output installs a silent ALSA error handler once and returns an
 * AlsaOutput, which opens the default PCM as an AlsaDevice. The device reports which sample
 * formats the PCM accepts. In build_stream, it configures the PCM for interleaved 32-bit float and
 * passes its handle to a new AlsaStream. The stream's own thread waits on a semaphore until play,
 * then repeatedly fills one period through the data callback, writes it to the device and paces
 * itself against the steady clock. Failures the device cannot recover from go to the error
 * callback.
 */
#include <alsa/asoundlib.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_engine/output.h"
#include "util/panic.h"

namespace stemcard::audio {
namespace {

constexpr const char* kDeviceName = "default";
// These are requested sizes only: build_stream passes them to the _near setters, which write back
// what the device chose.
constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
constexpr snd_pcm_uframes_t kBufferFrames = 4096;

// ALSA prints its configuration complaints (no card, unknown PCM) to stderr by default.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

std::string alsa_text(int err) { return snd_strerror(err); }

struct FormatEntry {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// The order of preference; the first one the device takes is its default.
constexpr FormatEntry kFormats[] = {{SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
                                    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
                                    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
                                    {SND_PCM_FORMAT_U8, SampleFormat::U8}};

// Owns its PCM handle and closes it on destruction. buf_ holds one period of interleaved floats,
// period × channels values: 1024 frames of stereo are 2048 values.
class AlsaStream : public OutputStream {
 public:
  AlsaStream(snd_pcm_t* pcm, StreamConfig config, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer_frames,
             DataCallback data, ErrorCallback on_error)
      : pcm_(pcm), config_(config), period_(period), buffer_frames_(buffer_frames), data_(std::move(data)),
        on_error_(std::move(on_error)), buf_(period * config.channels) {
    ::sem_init(&wake_, 0, 0);
    thread_ = std::thread([this] { run_guarded([this] { run(); }); });
  }
  // Order matters. quit is set and the semaphore posted so that an idle thread wakes and returns.
  // The thread is then joined, and only after that are the semaphore and the PCM released, while
  // nothing uses them.
  ~AlsaStream() override {
    quit_.store(true);
    ::sem_post(&wake_);
    thread_.join();
    ::sem_destroy(&wake_);
    snd_pcm_close(pcm_);
  }

  // exchange makes only the first play post the semaphore; later calls change nothing.
  bool play() override {
    if (!started_.exchange(true)) ::sem_post(&wake_);
    return true;
  }
  // Acts only before playback starts; afterwards the loop calls the callback every period anyway.
  void wake() override {
    if (!started_.load()) ::sem_post(&wake_);
  }

 private:
  void run() {
    // Idle until the first play: the device is not fed and nothing polls. A wake-up runs the
    // callback once so that commands sent meanwhile take effect.
    while (!started_.load()) {
      while (::sem_wait(&wake_) != 0) {
      }
      if (quit_.load()) return;
      // These idle callback runs fill buf_, but nothing is written to the device.
      if (!started_.load()) data_(buf_.data(), buf_.size());
    }
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    while (!quit_.load()) {
      data_(buf_.data(), buf_.size());
      write_period();
      written += period_;
      // A device that takes samples faster than real time (a null sink) must not make this
      // thread spin: never run more than one device buffer ahead of the clock.
      if (written > buffer_frames_) {
        // At 48,000 Hz with a 4096-frame buffer and 1024-frame periods, written is 5120 after five
        // periods, so the next period is due 1024 × 1,000,000 / 48,000 = 21,333 µs after t0.
        auto due = t0 + std::chrono::microseconds((written - buffer_frames_) * 1'000'000 / config_.rate);
        auto now = std::chrono::steady_clock::now();
        if (due > now) std::this_thread::sleep_for(due - now);
      }
    }
  }

  void write_period() {
    const float* p = buf_.data();
    snd_pcm_uframes_t left = period_;
    while (left > 0 && !quit_.load()) {
      // A partial write returns fewer frames; the pointer advances by frames × channels floats and
      // the rest is retried.
      snd_pcm_sframes_t r = snd_pcm_writei(pcm_, p, left);
      if (r >= 0) {
        left -= static_cast<snd_pcm_uframes_t>(r);
        p += static_cast<std::size_t>(r) * config_.channels;
        continue;
      }
      if (r == -EAGAIN) {
        snd_pcm_wait(pcm_, 100);
        continue;
      }
      // Underruns and suspends are recovered by ALSA itself; anything else is reported.
      if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) == 0) continue;
      // After reporting, it pauses 200 ms, prepares the device again and drops the rest of this
      // period; run then goes on with the next one.
      on_error_(alsa_text(static_cast<int>(r)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      snd_pcm_prepare(pcm_);
      return;
    }
  }

  snd_pcm_t* pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_frames_;
  DataCallback data_;
  ErrorCallback on_error_;
  std::vector<float> buf_;
  sem_t wake_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class AlsaDevice : public OutputDevice {
 public:
  explicit AlsaDevice(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaDevice() override {
    if (pcm_) snd_pcm_close(pcm_);
  }

  // The first entry follows the kFormats order, so the default is the most preferred format the
  // device accepts.
  bool default_config(ConfigRange& out, std::string& error) override {
    std::vector<ConfigRange> all;
    if (!supported_configs(all, error)) return false;
    if (all.empty()) {
      error = "the device offers no sample format this program can write";
      return false;
    }
    out = all.front();
    return true;
  }

  bool supported_configs(std::vector<ConfigRange>& out, std::string& error) override {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (int e = snd_pcm_hw_params_any(pcm_, hw); e < 0) {
      error = alsa_text(e);
      return false;
    }
    unsigned rmin = 0, rmax = 0, cmin = 0, cmax = 0;
    int dir = 0;
    if (int e = snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir); e < 0) {
      error = alsa_text(e);
      return false;
    }
    if (int e = snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir); e < 0) {
      error = alsa_text(e);
      return false;
    }
    snd_pcm_hw_params_get_channels_min(hw, &cmin);
    snd_pcm_hw_params_get_channels_max(hw, &cmax);
    // Stereo where the device allows it, else its smallest channel count.
    unsigned ch = cmin <= 2 && 2 <= cmax ? 2 : std::max(1u, cmin);
    for (const FormatEntry& f : kFormats)
      if (snd_pcm_hw_params_test_format(pcm_, hw, f.alsa) == 0)
        out.push_back(ConfigRange{static_cast<std::uint16_t>(std::min(ch, 65535u)), rmin, rmax, f.ours});
    return true;
  }

  std::unique_ptr<OutputStream> build_stream(const StreamConfig& config, DataCallback data, ErrorCallback on_error,
                                             std::string& error) override {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_uframes_t buffer = kBufferFrames;
    int e = snd_pcm_hw_params_any(pcm_, hw);
    // Each step runs only while the previous ones succeeded, so the first negative code is the one
    // reported.
    if (e >= 0) e = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (e >= 0) e = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_FLOAT_LE);
    if (e >= 0) e = snd_pcm_hw_params_set_channels(pcm_, hw, config.channels);
    if (e >= 0) e = snd_pcm_hw_params_set_rate(pcm_, hw, config.rate, 0);
    if (e >= 0) e = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    if (e >= 0) e = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    if (e >= 0) e = snd_pcm_hw_params(pcm_, hw);
    if (e >= 0) e = snd_pcm_prepare(pcm_);
    if (e < 0) {
      error = alsa_text(e);
      return nullptr;
    }
    if (period == 0) period = kPeriodFrames;
    snd_pcm_t* pcm = pcm_;
    // The device holds no handle afterwards, so its destructor does not close the PCM the stream
    // now owns.
    pcm_ = nullptr;  // the stream owns it now
    return std::make_unique<AlsaStream>(pcm, config, period, buffer, std::move(data), std::move(on_error));
  }

 private:
  snd_pcm_t* pcm_;
};

class AlsaOutput : public AudioOutput {
 public:
  std::unique_ptr<OutputDevice> default_device(std::string& error) override {
    snd_pcm_t* pcm = nullptr;
    if (int e = snd_pcm_open(&pcm, kDeviceName, SND_PCM_STREAM_PLAYBACK, 0); e < 0) {
      error = fmt::format("cannot open the playback device \"{}\": {}", kDeviceName, alsa_text(e));
      return nullptr;
    }
    return std::make_unique<AlsaDevice>(pcm);
  }
};

}  // namespace

std::shared_ptr<AudioOutput> alsa_output() {
  static std::once_flag once;
  // call_once installs the handler once per process, before the first device is opened through any
  // AlsaOutput; each call still returns a new AlsaOutput.
  std::call_once(once, [] { snd_lib_error_set_handler(silent_alsa_error); });
  return std::make_shared<AlsaOutput>();
}

}  // namespace stemcard::audio
