#pragma once
// Troubleshoot mode's environment snapshot: the record the send-logs e-mail shows and the
// INFO events written into the log when the mode is turned on.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard {

struct AppState;

struct EnvironmentSnapshot {
  std::string locale;
  std::vector<std::int32_t> recent_ffmpeg_exit_codes;
  std::string app_version;
  std::string os_family;
  std::string cpu_arch;
  std::string build_mode;
  std::uint64_t recent_panic_count = 0;
  std::uint64_t troubleshoot_buffer_len = 0;
};

// Built afresh from the state; `line_count` is the buffer length the caller counted.
EnvironmentSnapshot environment_snapshot(const AppState& state, std::string_view locale, std::uint64_t line_count);

// The buffer's current line count (0 without a buffer).
std::uint64_t troubleshoot_buffer_len(const AppState& state);

// A mapping's named slots as "ch.01=Kick | ch.12=Vox": keys "+"? digits (fitting 64 bits),
// names non-blank, by slot number; the name as stored.
std::string mapping_slots_text(const std::map<std::string, std::string>& tracks);

// Writes the snapshot events (banner, environment, settings, mappings) at INFO, when
// troubleshoot mode is on; nothing otherwise.
void emit_environment_snapshot(const AppState& state, std::string_view locale);

}  // namespace stemcard
