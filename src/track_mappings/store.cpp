#include "track_mappings/store.h"

#include <cmath>

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/safe_file.h"
#include "troubleshoot/log.h"
#include "util/text.h"

namespace stemcard {
namespace {

using safe_file::ReadResult;

enum class FileState { Missing, Empty, Readable, Unreadable };

struct Loaded {
  FileState state = FileState::Missing;
  StoredData data;
};

Loaded read_store(const std::filesystem::path& path) {
  Loaded out;
  ReadResult r = safe_file::read_file(path);
  if (r.status == ReadResult::Status::Missing) return out;
  if (r.status == ReadResult::Status::Failed || !is_valid_utf8(r.bytes)) {
    out.state = FileState::Unreadable;
    return out;
  }
  if (text::trim(r.bytes).empty()) {
    out.state = FileState::Empty;
    return out;
  }
  try {
    out.data = stored_data_from_text(decrypt_token(r.bytes));
    out.state = FileState::Readable;
  } catch (const TokenError&) {
    out.state = FileState::Unreadable;
  } catch (const decode::DecodeError&) {
    out.state = FileState::Unreadable;
  } catch (const Json::exception&) {
    out.state = FileState::Unreadable;
  }
  if (out.state == FileState::Unreadable) out.data = StoredData{};
  return out;
}

void check_finite(const StoredData& data) {
  // JSON has no infinity or NaN: writing one would make the whole store unreadable.
  for (const auto& [id, tracks] : data.mixer_settings)
    for (const auto& [track, s] : tracks)
      if (!std::isfinite(s.volume_db) || !std::isfinite(s.pan))
        throw StoreError(fmt::format("Mixer settings of track '{}' hold a value that is not a finite number", track));
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_store() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

StoredData load_store(const MappingStore& store) { return read_store(store.path()).data; }

void save_store(const MappingStore& store, const StoredData& data) {
  check_finite(data);
  std::string token = encrypt_token(dump_json(stored_data_to_json(data)));
  auto lock = lock_store();
  if (read_store(store.path()).state == FileState::Unreadable) {
    try {
      auto kept = safe_file::copy_aside(store.path());
      LOG_WARN("mappings", "unreadable mapping store set aside before it was replaced", log::display("copy", kept.string()));
    } catch (const safe_file::FileError& e) {
      throw StoreError(fmt::format("Could not keep a copy of the unreadable mapping store: {}", e.what()));
    }
  }
  try {
    safe_file::write_file_atomic(store.path(), token);
  } catch (const safe_file::FileError& e) {
    throw StoreError(e.what());
  }
}

std::optional<std::string> load_selected_mapping_id(const MappingStore& store) { return load_store(store).selected_id; }

std::vector<TrackMapping> list_mappings_sorted(const MappingStore& store) {
  StoredData data = load_store(store);
  std::vector<TrackMapping> out;
  out.reserve(data.mappings.size());
  for (auto& [id, m] : data.mappings) out.push_back(std::move(m));
  sort_mappings_by_name(out);
  return out;
}

Json track_mixer_settings_to_json(const TrackMixerSettings& s) {
  Json j = Json::object();
  j["volume_db"] = s.volume_db;
  j["pan"] = s.pan;
  j["muted"] = s.muted;
  j["soloed"] = s.soloed;
  return j;
}

TrackMixerSettings track_mixer_settings_from_json(const Json& v) {
  decode::RecordReader r(v, "TrackMixerSettings", {"volume_db", "pan", "muted", "soloed"});
  TrackMixerSettings s;
  if (const Json* p = r.get("volume_db")) s.volume_db = decode::f64(*p);
  if (const Json* p = r.get("pan")) s.pan = decode::f64(*p);
  if (const Json* p = r.get("muted")) s.muted = decode::boolean(*p);
  if (const Json* p = r.get("soloed")) s.soloed = decode::boolean(*p);
  return s;
}

Json serialize_mixer_settings_map(const MixerSettingsMap& map) {
  Json j = Json::object();
  for (const auto& [track, s] : map) j[track] = track_mixer_settings_to_json(s);
  return j;
}

MixerSettingsMap mixer_settings_map_from_json(const Json& v) {
  if (!v.is_object()) decode::invalid_type(v, "a map");
  MixerSettingsMap out;
  for (const auto& [track, s] : v.items()) out[track] = track_mixer_settings_from_json(s);
  return out;
}

Json stored_data_to_json(const StoredData& data) {
  Json mappings = Json::object();
  for (const auto& [id, m] : data.mappings) mappings[id] = track_mapping_to_json(m);
  Json mixer = Json::object();
  for (const auto& [id, map] : data.mixer_settings) mixer[id] = serialize_mixer_settings_map(map);
  Json j = Json::object();
  j["mappings"] = std::move(mappings);
  j["selected_id"] = data.selected_id ? Json(*data.selected_id) : Json(nullptr);
  j["mixer_settings"] = std::move(mixer);
  return j;
}

StoredData stored_data_from_text(std::string_view text_in) {
  Json v = decode::parse_strict(text_in);
  decode::RecordReader r(v, "StoredData", {"mappings", "selected_id", "mixer_settings"});
  StoredData out;
  const Json& mappings = r.require("mappings");
  if (!mappings.is_object()) decode::invalid_type(mappings, "a map");
  for (const auto& [id, m] : mappings.items()) out.mappings.emplace(id, track_mapping_from_json(m));
  out.selected_id = decode::optional_string(r.get("selected_id"));
  if (const Json* mixer = r.get("mixer_settings")) {
    if (!mixer->is_object()) decode::invalid_type(*mixer, "a map");
    for (const auto& [id, map] : mixer->items()) out.mixer_settings.emplace(id, mixer_settings_map_from_json(map));
  }
  return out;
}

}  // namespace stemcard
