/*
 * Loads, decodes, encodes and saves the application settings, kept as pretty JSON in the
 * configuration folder. read_settings classifies the file as missing, readable or unreadable and
 * always yields settings, falling back to the defaults. load_settings passes on only the settings.
 * save_settings_file uses the state to copy an unreadable file aside before replacing it. Saves
 * hold lock_settings across that check and the write.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/safe_file.h"
#include "troubleshoot/log.h"
#include "util/text.h"

namespace stemcard {
namespace {

using safe_file::ReadResult;

// The eleven field names RecordReader accepts; an array form may hold at most this many elements.
constexpr std::string_view kFields[] = {"input_directory",    "output_directory",       "theme",
                                        "selected_mapping_id", "reverse_source_dir",     "reverse_output_dir",
                                        "reverse_sample_rate", "reverse_channel_layout", "reverse_session_label",
                                        "migration_completed", "migration_flags"};

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

MigrationFlags flags_from_json(const Json& v) {
  decode::RecordReader r(v, "MigrationFlags", {"settings_dirs", "mappings"});
  if (v.is_array() && v.size() > 2)
    throw decode::DecodeError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  MigrationFlags f;
  if (const Json* p = r.get("settings_dirs")) f.settings_dirs = decode::boolean(*p);
  if (const Json* p = r.get("mappings")) f.mappings = decode::boolean(*p);
  return f;
}

enum class FileState { Missing, Readable, Unreadable };

struct Loaded {
  FileState state = FileState::Missing;
  AppSettings settings;
};

Loaded read_settings(const std::filesystem::path& path) {
  Loaded out;
  ReadResult r = safe_file::read_file(path);
  if (r.status == ReadResult::Status::Missing) return out;
  // An empty file holds nothing worth keeping: it reads as the defaults and is replaced.
  if (r.status == ReadResult::Status::Ok && text::trim_start(r.bytes).empty()) return out;
  // A read error, a file over the size limit and text that is not UTF-8 all count as Unreadable.
  if (r.status == ReadResult::Status::Failed || !is_valid_utf8(r.bytes)) {
    out.state = FileState::Unreadable;
    return out;
  }
  try {
    Json v = decode::parse_strict(r.bytes);
    if (!v.is_object()) decode::invalid_type(v, "struct AppSettings");
    out.settings = app_settings_from_json(v);
    out.state = FileState::Readable;
  } catch (const decode::DecodeError&) {
    out.state = FileState::Unreadable;
  } catch (const Json::exception&) {
    out.state = FileState::Unreadable;
  }
  // Any decode failure drops whatever was partly decoded and returns the defaults.
  if (out.state != FileState::Readable) return Loaded{out.state, AppSettings{}};
  // A file written before the flags existed counts every migration step as done.
  if (!out.settings.migration_flags && out.settings.migration_completed)
    out.settings.migration_flags = MigrationFlags{true, true};
  return out;
}

}  // namespace

const char* theme_json_name(Theme t) { return t == Theme::Light ? "light" : "dark"; }
const char* theme_display_name(Theme t) { return t == Theme::Light ? "Light" : "Dark"; }

std::filesystem::path settings_path(const std::filesystem::path& config_dir) { return config_dir / kSettingsFileName; }

FileLock lock_settings(const std::filesystem::path& config_dir) {
  // One process-wide mutex serves every config folder. It is recursive because the save_settings
  // command holds the lock while save_settings_file takes it again on the same thread.
  static std::recursive_mutex mutex;
  return FileLock(mutex, settings_path(config_dir));
}

Json app_settings_to_json(const AppSettings& s) {
  Json j = Json::object();
  j["input_directory"] = opt_text(s.input_directory);
  j["output_directory"] = opt_text(s.output_directory);
  j["theme"] = theme_json_name(s.theme);
  j["selected_mapping_id"] = opt_text(s.selected_mapping_id);
  j["reverse_source_dir"] = opt_text(s.reverse_source_dir);
  j["reverse_output_dir"] = opt_text(s.reverse_output_dir);
  j["reverse_sample_rate"] = s.reverse_sample_rate ? Json(*s.reverse_sample_rate) : Json(nullptr);
  j["reverse_channel_layout"] = opt_text(s.reverse_channel_layout);
  j["reverse_session_label"] = opt_text(s.reverse_session_label);
  j["migration_completed"] = s.migration_completed;
  // Absent flags are left out rather than written as null; read back, both forms give no flags.
  if (s.migration_flags) {
    Json f = Json::object();
    f["settings_dirs"] = s.migration_flags->settings_dirs;
    f["mappings"] = s.migration_flags->mappings;
    j["migration_flags"] = std::move(f);
  }
  return j;
}

std::string app_settings_file_text(const AppSettings& s) { return dump_json_pretty(app_settings_to_json(s), 2); }

AppSettings app_settings_from_json(const Json& v) {
  decode::RecordReader r(v, "AppSettings", std::vector<std::string_view>(std::begin(kFields), std::end(kFields)));
  if (v.is_array() && v.size() > std::size(kFields))
    throw decode::DecodeError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  AppSettings s;
  s.input_directory = decode::optional_string(r.get("input_directory"));
  s.output_directory = decode::optional_string(r.get("output_directory"));
  if (const Json* p = r.get("theme"))
    s.theme = decode::enum_variant(*p, "Theme", {"dark", "light"}) == "light" ? Theme::Light : Theme::Dark;
  s.selected_mapping_id = decode::optional_string(r.get("selected_mapping_id"));
  s.reverse_source_dir = decode::optional_string(r.get("reverse_source_dir"));
  s.reverse_output_dir = decode::optional_string(r.get("reverse_output_dir"));
  // A sample rate must fit u32; null or missing leaves it empty.
  if (const Json* p = r.get("reverse_sample_rate"); p && !p->is_null()) s.reverse_sample_rate = decode::u32(*p);
  s.reverse_channel_layout = decode::optional_string(r.get("reverse_channel_layout"));
  s.reverse_session_label = decode::optional_string(r.get("reverse_session_label"));
  if (const Json* p = r.get("migration_completed")) s.migration_completed = decode::boolean(*p);
  if (const Json* p = r.get("migration_flags"); p && !p->is_null()) s.migration_flags = flags_from_json(*p);
  return s;
}

// A missing, empty or unreadable file gives the defaults; the file state is dropped.
AppSettings load_settings(const std::filesystem::path& config_dir) { return read_settings(settings_path(config_dir)).settings; }

void save_settings_file(const std::filesystem::path& config_dir, const AppSettings& settings) {
  auto path = settings_path(config_dir);
  // The text is built before the lock is taken, keeping the locked section to the state check and
  // the write.
  std::string text = app_settings_file_text(settings);
  auto lock = lock_settings(config_dir);
  // A readable, missing or whitespace-only file is simply replaced; only an unreadable one is
  // copied first.
  if (read_settings(path).state == FileState::Unreadable) {
    try {
      auto kept = safe_file::copy_aside(path);
      LOG_WARN("stemcard_lib", "unreadable settings file set aside before it was replaced",
               log::display("copy", kept.string()));
    } catch (const safe_file::FileError& e) {
      // If the copy fails the save stops, so the unreadable file is never overwritten without a
      // copy.
      throw SettingsError(fmt::format("Could not keep a copy of the unreadable settings file: {}", e.what()));
    }
  }
  try {
    safe_file::write_file_atomic(path, text);
  } catch (const safe_file::FileError& e) {
    throw SettingsError(e.what());
  }
}

}  // namespace stemcard
