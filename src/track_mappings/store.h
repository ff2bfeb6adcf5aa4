#pragma once
// The encrypted mapping store "track_mappings.json": every track mapping, the selected
// mapping's id and the preview mixer's per-mapping settings, in one file.
//
// File layers: StoredData as compact JSON -> Fernet token (token.h) -> URL-safe Base64
// without padding -> standard Base64 with padding; nothing else in the file.
//
// Public API for the mapping commands, the import, the mixer settings commands, the
// migration and the troubleshooting snapshot:
//   - load_store / save_store: whole-store read and write. Reading never fails (a missing
//     or unreadable file is an empty store). Writing goes through a temporary file that
//     is synced and renamed over the store; an existing file that cannot be read is first
//     copied aside ("track_mappings.json.unreadable-<time>") so no mapping is lost.
//   - modify_store: one read-modify-write under the store lock (in-process and across
//     processes). Use it for every change (mapping commands, mixer saves, imports).
//   - load_selected_mapping_id / list_mappings_sorted: read-only views.
//   - serialize_mixer_settings_map / mixer_settings_map_from_json: the mixer's JSON form.
// The model and track-list helpers are in mapping.h, the token codec in token.h.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "track_mappings/mapping.h"
#include "track_mappings/token.h"
#include "util/file_lock.h"
#include "util/json.h"

namespace stemcard {

inline constexpr const char* kStoreFileName = "track_mappings.json";

struct TrackMixerSettings {
  double volume_db = 0.0;
  double pan = 0.0;
  bool muted = false;
  bool soloed = false;

  bool operator==(const TrackMixerSettings&) const = default;
};

// Track name to its settings.
using MixerSettingsMap = std::map<std::string, TrackMixerSettings>;

struct StoredData {
  std::map<std::string, TrackMapping> mappings;  // keyed by the mapping's id
  std::optional<std::string> selected_id;        // not checked against `mappings`
  std::map<std::string, MixerSettingsMap> mixer_settings;  // mapping id -> settings; may outlive its mapping

  bool operator==(const StoredData&) const = default;
};

// The handle of the store of one configuration directory.
class MappingStore {
 public:
  explicit MappingStore(const std::filesystem::path& config_dir) : path_(config_dir / kStoreFileName) {}
  // A store file under another name (callers that hold the file's path).
  static MappingStore from_file(std::filesystem::path file) {
    MappingStore s;
    s.path_ = std::move(file);
    return s;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  MappingStore() = default;
  std::filesystem::path path_;
};

// A failed save; what() is the text the calling command answers with (the system's
// "{text} (os error {n})" for a failed folder creation or write).
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Never fails: missing, unreadable, undecipherable or unparsable -> empty store.
StoredData load_store(const MappingStore& store);
// Whole-store write (see top). Throws StoreError. Takes the store lock itself.
void save_store(const MappingStore& store, const StoredData& data);

// The selected id, or none (also for a missing or unreadable store).
std::optional<std::string> load_selected_mapping_id(const MappingStore& store);
// Copies of every stored mapping, sorted by name byte-wise (stable).
std::vector<TrackMapping> list_mappings_sorted(const MappingStore& store);

// The lock of every store read-modify-write: a process-wide mutex plus an advisory flock
// on "track_mappings.json.lock" beside the store, so a second program window waits too.
// Re-entrant: save_store takes it again inside modify_store.
FileLock lock_store(const MappingStore& store);

// Loads the store, runs change(data) and saves, all under the store lock, and returns what
// change returned. An exception from change abandons the change: nothing is written.
// A failed save throws StoreError.
template <class F>
auto modify_store(const MappingStore& store, F&& change) {
  auto lock = lock_store(store);
  StoredData data = load_store(store);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, StoredData&>>) {
    change(data);
    save_store(store, data);
  } else {
    auto result = change(data);
    save_store(store, data);
    return result;
  }
}

// ---- JSON forms ----

// {"volume_db":…,"pan":…,"muted":…,"soloed":…}
Json track_mixer_settings_to_json(const TrackMixerSettings& s);
// Any of the four keys may be missing (0.0 / false); wrong types fail. Throws DecodeError.
TrackMixerSettings track_mixer_settings_from_json(const Json& v);
// Object from track name to settings (the mixer's reply and the store's entries).
Json serialize_mixer_settings_map(const MixerSettingsMap& map);
// Reader of that object (the mixer's `settings` argument). Throws DecodeError.
MixerSettingsMap mixer_settings_map_from_json(const Json& v);

// The store's compact JSON object ("mappings", "selected_id", "mixer_settings").
Json stored_data_to_json(const StoredData& data);
// Strict reader of the store's JSON text. Throws DecodeError.
StoredData stored_data_from_text(std::string_view text);

}  // namespace stemcard
