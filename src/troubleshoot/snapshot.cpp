/*
 * Builds the troubleshoot environment snapshot and writes it to the log as a run of INFO events: a
 * banner, the environment fields, the stored settings, then a mappings summary and one event per
 * track mapping. environment_snapshot only copies values out of AppState: the ffmpeg exit codes
 * under their mutex and the panic counter through an atomic load. emit_environment_snapshot also
 * reads settings and mappings from state.config_dir each time it runs. The buffer length has to be
 * counted before the banner is logged. mapping_slots_text turns one mapping's track map into the
 * slot summary logged with it.
 */
#include "troubleshoot/snapshot.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "lib/app_state.h"
#include "settings/settings.h"
#include "track_mappings/store.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/log.h"
#include "util/json.h"
#include "util/text.h"

namespace stemcard {

namespace {

// Accepts an optional leading '+' followed only by ASCII digits, so "+07" gives 7, while "", "+",
// "-3" and "1a" give none.
std::optional<std::uint64_t> slot_number(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  // A digit run too large for 64 bits, such as twenty 9s, fails here with result_out_of_range, and
  // the key is skipped rather than wrapped.
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.string()); }

}  // namespace

// A null buffer pointer counts as 0 lines.
std::uint64_t troubleshoot_buffer_len(const AppState& state) {
  const auto& buffer = state.troubleshoot_state.buffer;
  return buffer ? buffer->len() : 0;
}

EnvironmentSnapshot environment_snapshot(const AppState& state, std::string_view locale, std::uint64_t line_count) {
  EnvironmentSnapshot s;
  s.locale = std::string(locale);
  // When the exit-code holder is absent, the list stays empty. The lock is held only for the copy,
  // so the snapshot keeps a vector of its own.
  if (state.ffmpeg_exit_codes) {
    std::lock_guard lock(state.ffmpeg_exit_codes->mutex);
    s.recent_ffmpeg_exit_codes.assign(state.ffmpeg_exit_codes->value.begin(), state.ffmpeg_exit_codes->value.end());
  }
  s.app_version = build::kVersion;
  s.os_family = "linux";
  s.cpu_arch = "x86_64";
  s.build_mode = "release";
  // A missing panic counter reports 0.
  s.recent_panic_count = state.panic_count ? state.panic_count->load() : 0;
  s.troubleshoot_buffer_len = line_count;
  return s;
}

std::string mapping_slots_text(const std::map<std::string, std::string>& tracks) {
  std::vector<std::pair<std::uint64_t, const std::string*>> named;
  for (const auto& [key, name] : tracks) {
    // Blank names and non-numeric keys are both dropped, so a mapping can log an empty slots
    // string.
    if (text::trim(name).empty()) continue;
    if (auto n = slot_number(key)) named.emplace_back(*n, &name);
  }
  // The map orders keys as text, which puts "10" before "9". Sorting by number fixes that. Being
  // stable, the sort keeps text order among keys of equal value: "+7", "07" and "7" stay in that
  // order.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [n, name] : named) {
    if (!out.empty()) out += " | ";
    // {:02} pads to at least two digits: 3 becomes "ch.03", 12 stays "ch.12", and 123 prints as
    // "ch.123".
    out += fmt::format("ch.{:02}={}", n, *name);
  }
  return out;
}

void emit_environment_snapshot(const AppState& state, std::string_view locale) {
  // A null flag and a false flag both count as off, and nothing is logged.
  if (!state.troubleshoot_state.enabled || !state.troubleshoot_state.enabled->load()) return;
  // Counted before the banner, so the snapshot's own lines are not included.
  EnvironmentSnapshot env = environment_snapshot(state, locale, troubleshoot_buffer_len(state));
  using namespace log;
  LOG_INFO("troubleshoot::snapshot",
           "\u2500\u2500 Troubleshoot enabled \u2014 capturing initial environment snapshot \u2500\u2500");
  LOG_INFO("troubleshoot::snapshot::env", "environment", log::text("app_version", env.app_version),
           log::text("os_family", env.os_family), log::text("cpu_arch", env.cpu_arch), log::text("build_mode", env.build_mode),
           display("locale", env.locale), num("recent_panic_count", env.recent_panic_count),
           num("troubleshoot_buffer_len", env.troubleshoot_buffer_len),
           display("config_dir", path_text(state.config_dir)),
           display("log_path", path_text(state.troubleshoot_state.log_path)));

  // Settings are loaded from state.config_dir at call time, not taken from memory.
  AppSettings settings = load_settings(state.config_dir);
  LOG_INFO("troubleshoot::snapshot::settings", "settings",
           display("input_directory", settings.input_directory.value_or("")),
           display("output_directory", settings.output_directory.value_or("")),
           display("theme", theme_display_name(settings.theme)),
           display("selected_mapping_id", settings.selected_mapping_id.value_or("")),
           boolean("migration_completed", settings.migration_completed));

  MappingStore store(state.config_dir);
  std::optional<std::string> selected = load_selected_mapping_id(store);
  std::vector<TrackMapping> mappings = list_mappings_sorted(store);
  // With no mappings, a single count-0 event is written and the per-mapping events are skipped.
  if (mappings.empty()) {
    LOG_INFO("troubleshoot::snapshot::mappings", "mappings_empty", num("count", std::uint64_t{0}));
    return;
  }
  LOG_INFO("troubleshoot::snapshot::mappings", "mappings_summary", num("count", std::uint64_t{mappings.size()}),
           display("selected_id", selected.value_or("")));
  for (const auto& m : mappings) {
    // active is true only when a selected id exists and equals this mapping's id.
    LOG_INFO("troubleshoot::snapshot::mappings", "mapping", boolean("active", selected && *selected == m.id),
             display("id", m.id), display("name", m.name), num("track_count", std::uint64_t{m.tracks.size()}),
             boolean("channel_prefix", m.channel_prefix), display("slots", mapping_slots_text(m.tracks)));
  }
}

}  // namespace stemcard
