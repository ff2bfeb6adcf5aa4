/*
 * Holds the process-wide shared record. Stop flags and counters sit behind shared_ptr, so jobs and
 * hooks can keep their own copies. Mutable optional values and the import-session map sit inside
 * Guarded, which callers must lock themselves.
 */
#pragma once
// The one shared application record, handed to every command that takes `state`.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "troubleshoot/state.h"

namespace stemcard {

class AudioEngine;     // audio_engine
struct ImportSession;  // track_mappings/import

// Guarded gives no accessors that lock. The mutex is mutable so that a const holder can still lock
// it before touching value.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

struct AppState {
  std::filesystem::path config_dir;
  std::shared_ptr<std::atomic<bool>> conversion_stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reverse_stop_flag = std::make_shared<std::atomic<bool>>(false);
  Guarded<std::optional<std::string>> mixer_output_dir;
  Guarded<std::optional<std::string>> mixer_mapping_id;
  std::shared_ptr<AudioEngine> audio_handle;  // empty when audio output failed to start
  Guarded<std::map<std::string, std::shared_ptr<ImportSession>>> import_sessions;
  TroubleshootState troubleshoot_state;
  std::shared_ptr<std::atomic<std::uint64_t>> panic_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Guarded<std::deque<std::int32_t>>> ffmpeg_exit_codes =
      std::make_shared<Guarded<std::deque<std::int32_t>>>();
};

}  // namespace stemcard
