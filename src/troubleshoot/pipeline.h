#pragma once
// The one log pipeline: level filter, then the sink that writes each line to the
// in-memory buffer and, redacted, to "troubleshoot.log".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "troubleshoot/buffer.h"
#include "troubleshoot/format.h"
#include "troubleshoot/log.h"
#include "troubleshoot/state.h"

namespace stemcard {

inline constexpr std::size_t kBufferCapDefault = 500;
// Big enough for a long troubleshooting run; reserving it (100,000 empty strings,
// about 3 MB) cannot realistically fail at start-up.
inline constexpr std::size_t kBufferCapMax = 100'000;
// A log file larger than this is emptied at start.
inline constexpr std::uint64_t kLogFileMaxBytes = 10'485'760;
inline constexpr const char* kLogFileName = "troubleshoot.log";

// STEMCARD_TROUBLESHOOT_BUFFER_CAP's value (nullptr when unset) to the buffer capacity.
std::size_t parse_buffer_cap(const char* value);

// Threshold of the level filter: the most detailed level that passes (0: none).
// Once installed, the slot keeps the process-wide threshold that the log macros
// compare with, so a dropped event costs one relaxed load and a comparison.
class LevelFilterSlot {
 public:
  explicit LevelFilterSlot(log::Level threshold);
  // "error", "warn", "info", "debug", "trace" or "off" (any letter case).
  static std::optional<std::uint8_t> parse_directive(std::string_view directive);
  // Replaces the threshold; false (nothing changed) for an unknown directive.
  bool reload(std::string_view directive);
  bool passes(log::Level level) const noexcept { return static_cast<std::uint8_t>(level) <= threshold(); }
  std::uint8_t threshold() const noexcept {
    return target_.load(std::memory_order_acquire)->load(std::memory_order_relaxed);
  }
  // Moves the threshold into the process-wide one (set_process_pipeline).
  void bind_process_wide() noexcept;

 private:
  std::atomic<std::uint8_t> own_{0};
  std::atomic<std::atomic<std::uint8_t>*> target_{&own_};
};

// Replaces the filter through the handle of TroubleshootState: false when the
// pipeline behind the handle is gone (or was never installed), or the directive is unknown.
bool reload_filter(const std::weak_ptr<LevelFilterSlot>& handle, std::string_view directive);

// "troubleshoot.log" opened for appending (mode 0600, close-on-exec), or a sink that
// discards every byte when it could not be opened. Each line goes out in one write(2).
class LogFile {
 public:
  // Applies the start-up size rule, then opens for appending.
  static std::shared_ptr<LogFile> open(const std::filesystem::path& path);
  static std::shared_ptr<LogFile> discarding();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Writes line + "\n"; a failure loses that line only.
  void write_line(std::string_view line) noexcept;

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
  std::mutex mutex_;
};

// The sink: buffer first (unredacted), then the redacted line to the file.
class TroubleshootLayer {
 public:
  TroubleshootLayer(std::shared_ptr<LogFile> file, std::shared_ptr<TroubleshootBuffer> buffer)
      : file_(std::move(file)), buffer_(std::move(buffer)) {}
  // Never fails: an internal failure in here ends the process through the panic hook.
  void on_event(const log::Event& event) noexcept;

 private:
  std::shared_ptr<LogFile> file_;
  std::shared_ptr<TroubleshootBuffer> buffer_;
};

// One pipeline: the filter slot and the sink, plus the state handed to AppState.
struct LogPipeline {
  TroubleshootState state;
  std::shared_ptr<LevelFilterSlot> filter;
  std::shared_ptr<TroubleshootLayer> layer;

  // Filter, then sink (for pipelines that are not the process-wide one).
  void log(log::Level level, std::string_view target, std::optional<std::string_view> message,
           std::initializer_list<log::Field> fields = {}) const;
};

// Set-up steps up to the filter ("warn"): log path, size rule, file, buffer
// (cap_value is the environment variable's value, nullptr when unset), filter.
LogPipeline build_log_pipeline(const std::filesystem::path& config_dir, const char* cap_value);

// Makes the pipeline the process-wide one. The first installation stays for the
// whole run; a later call keeps it and returns false.
bool set_process_pipeline(const LogPipeline& pipeline);
// The process-wide pipeline's state, if one is installed.
std::optional<TroubleshootState> process_pipeline_state();

}  // namespace stemcard
