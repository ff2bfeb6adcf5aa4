#pragma once
// The audio output facility the engine plays through: a device's configurations and an
// output stream that asks a callback for interleaved 32-bit float buffers on a worker
// thread of its own. The program uses ALSA's "default" device; tests pass their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stemcard::audio {

enum class SampleFormat { F32, I16, I32, U8, Other };

struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::Other;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;  // always 32-bit float samples
};

// Fills `samples` floats (whole frames of the stream's channel count).
using DataCallback = std::function<void(float* buffer, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& description)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Starts feeding the device. Until then the device is left alone (no CPU while idle),
  // and the callback runs only when woken, on a scratch buffer whose output goes nowhere.
  virtual bool play() = 0;
  // Before play(): run the callback once soon (queued commands take effect). After: no-op.
  virtual void wake() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // The device's preferred configuration range; false with a description on failure.
  virtual bool default_config(ConfigRange& out, std::string& error) = 0;
  // Every supported range, in the facility's order.
  virtual bool supported_configs(std::vector<ConfigRange>& out, std::string& error) = 0;
  virtual std::unique_ptr<OutputStream> build_stream(const StreamConfig& config, DataCallback data,
                                                     ErrorCallback on_error, std::string& error) = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // The device named "default"; nullptr with a description when there is none.
  virtual std::unique_ptr<OutputDevice> default_device(std::string& error) = 0;
};

// ALSA (libasound) playback on its "default" device. ALSA's own stderr messages are
// silenced for the whole process.
std::shared_ptr<AudioOutput> alsa_output();

}  // namespace stemcard::audio
