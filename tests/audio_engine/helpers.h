/*
 * Builds inputs for the audio engine tests: little-endian PCM and float bytes, RIFF/WAVE files
 * assembled from chunks, track sources over anonymous memory, and an audio output whose device,
 * configurations and stream all answer from fields the test sets. TestEngine joins them: it starts
 * the real engine on a FakeOutput and keeps the FakeStream made by the engine's build_stream call,
 * so a test runs the output callback only by calling pump.
 */
#pragma once
// Test sources, WAV bytes and a scripted audio output for the engine tests.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/engine.h"
#include "audio_engine/output.h"

namespace mixer_test {

using Bytes = std::vector<unsigned char>;

// Low byte first: 0x1234 becomes 0x34, 0x12.
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline Bytes pcm16(const std::vector<std::int16_t>& s) {
  Bytes b;
  // Negative samples go through their two's complement bits: -8192 is 0xE000, written 0x00, 0xE0.
  for (auto v : s) put16(b, static_cast<std::uint16_t>(v));
  return b;
}
inline Bytes f32le(const std::vector<float>& s) {
  Bytes b;
  for (float f : s) {
    std::uint32_t u;
    // The float's bit pattern is copied unchanged, then written low byte first.
    std::memcpy(&u, &f, 4);
    put32(b, u);
  }
  return b;
}

// A source over an anonymous mapping holding `data` (the source unmaps it like a file's).
inline std::shared_ptr<const stemcard::audio::TrackSource> make_source(const Bytes& data, std::uint32_t rate,
                                                                       std::uint16_t channels, std::uint16_t bits) {
  auto s = std::make_shared<stemcard::audio::TrackSource>();
  // mmap takes no zero length, so an empty source maps one byte while data_len stays 0.
  std::size_t len = std::max<std::size_t>(data.size(), 1);
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (!data.empty()) std::memcpy(m, data.data(), data.size());
  s->mapping = static_cast<const unsigned char*>(m);
  s->mapping_len = len;
  s->data_offset = 0;
  s->data_len = data.size();
  s->sample_rate = rate;
  s->channels = channels;
  s->bits_per_sample = bits;
  return s;
}

struct Chunk {
  std::string id;
  Bytes body;
};
// Tag 1 is WAVE's integer PCM; a test passes another tag to describe another format.
inline Bytes fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t tag = 1) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  // Byte rate and block align from the bytes per sample: 48000 Hz stereo 16-bit gives 192000 and
  // 4; 24 bits give 3 bytes a sample.
  put32(b, rate * channels * (bits / 8));
  put16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
  put16(b, bits);
  return b;
}
// RIFF/WAVE with the given chunks; `data_size` overrides the data chunk's stated size.
inline Bytes wav_bytes(const std::vector<Chunk>& chunks, std::int64_t data_size = -1) {
  Bytes b = {'R', 'I', 'F', 'F'};
  // A zero placeholder, replaced below once the whole file's length is known.
  put32(b, 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  for (const Chunk& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    // The override lets a test state a data size that differs from the bytes actually written.
    put32(b, c.id == "data" && data_size >= 0 ? static_cast<std::uint32_t>(data_size)
                                              : static_cast<std::uint32_t>(c.body.size()));
    b.insert(b.end(), c.body.begin(), c.body.end());
    // RIFF keeps chunks at even offsets: an odd body gets one pad byte while its stated size stays
    // odd.
    if (c.body.size() % 2) b.push_back(0);
  }
  // The RIFF size leaves out the first 8 bytes, the "RIFF" id and this size field.
  std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}
inline Bytes simple_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const Bytes& data) {
  return wav_bytes({{"fmt ", fmt_body(channels, rate, bits)}, {"data", data}});
}
inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  // The temporary stream is closed, and its bytes flushed, at the end of this statement.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A scripted output: its configuration answers come from the test, its stream runs the
// callback only when the test pumps it.
struct FakeStream : stemcard::audio::OutputStream {
  stemcard::audio::DataCallback data;
  stemcard::audio::ErrorCallback on_error;
  int plays = 0;
  int wakes = 0;
  std::uint16_t channels = 2;
  bool play() override {
    ++plays;
    return true;
  }
  void wake() override { ++wakes; }
  // Runs the callback for `frames` frames and returns the buffer.
  std::vector<float> pump(std::size_t frames) {
    // Filled with -9 so any sample the callback fails to write stands out.
    std::vector<float> buf(frames * channels, -9.0f);
    data(buf.data(), buf.size());
    return buf;
  }
};

struct FakeOutput : stemcard::audio::AudioOutput {
  std::string device_error;  // non-empty: no device
  bool default_ok = true;
  std::string default_error = "no config";
  stemcard::audio::ConfigRange def{2, 8000, 192000, stemcard::audio::SampleFormat::F32};
  bool list_ok = true;
  std::vector<stemcard::audio::ConfigRange> ranges;
  std::string build_error;  // non-empty: build fails
  stemcard::audio::StreamConfig built{};
  // Not owned; set each time build_stream succeeds.
  FakeStream* stream = nullptr;  // owned by the engine

  struct Device : stemcard::audio::OutputDevice {
    FakeOutput& o;
    explicit Device(FakeOutput& o) : o(o) {}
    bool default_config(stemcard::audio::ConfigRange& out, std::string& e) override {
      // The configuration is written even on failure, with the error text set alongside.
      if (!o.default_ok) e = o.default_error;
      out = o.def;
      return o.default_ok;
    }
    bool supported_configs(std::vector<stemcard::audio::ConfigRange>& out, std::string& e) override {
      if (!o.list_ok) e = "cannot list";
      out = o.ranges;
      return o.list_ok;
    }
    std::unique_ptr<stemcard::audio::OutputStream> build_stream(const stemcard::audio::StreamConfig& c,
                                                                stemcard::audio::DataCallback d,
                                                                stemcard::audio::ErrorCallback err,
                                                                std::string& e) override {
      if (!o.build_error.empty()) {
        e = o.build_error;
        return nullptr;
      }
      o.built = c;
      auto s = std::make_unique<FakeStream>();
      s->data = std::move(d);
      s->on_error = std::move(err);
      // The stream takes the built channel count, so pump sizes its buffer for the layout the
      // engine chose.
      s->channels = c.channels;
      o.stream = s.get();
      return s;
    }
  };
  std::unique_ptr<stemcard::audio::OutputDevice> default_device(std::string& e) override {
    if (!device_error.empty()) {
      e = device_error;
      return nullptr;
    }
    return std::make_unique<Device>(*this);
  }
};

// An engine on a fake output of `channels` channels at `rate`.
struct TestEngine {
  FakeOutput output;
  std::shared_ptr<stemcard::AudioEngine> engine;
  FakeStream* stream = nullptr;
  TestEngine(std::uint16_t channels = 2, std::uint32_t rate = 44100) {
    // A range holding only `rate`, in float format, so the engine has no other rate to choose.
    output.def = {channels, rate, rate, stemcard::audio::SampleFormat::F32};
    engine = stemcard::start_audio_engine(output).engine;
    // Null when the engine failed to start.
    stream = output.stream;
  }
};

}  // namespace mixer_test
