/*
 * Registers the commands that list, create, update, delete and select track mappings, plus the
 * import commands. Reads build a MappingStore from the app's config folder and answer directly.
 * Every change runs as one read-modify-write through change_store, and a lambda passed to it
 * returns the value the command answers with. Saved mappings are logged with their id, name, track
 * count and channel-prefix flag.
 */
#include <fmt/format.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "troubleshoot/log.h"
#include "track_mappings/store.h"

namespace stemcard {
namespace {

// Runs one read-modify-write; a check that fails inside answers its message and leaves
// the store untouched, a failed save answers the writer's text.
template <class F>
auto change_store(const AppState& state, F&& change) {
  try {
    // A StoreError from reading or saving is rethrown as a CommandError with the same text.
    return modify_store(MappingStore(state.config_dir), std::forward<F>(change));
  } catch (const StoreError& e) {
    throw CommandError(e.what());
  }
}

void fail_if(const std::optional<std::string>& message) {
  if (message) throw CommandError(*message);
}

Json mapping_list_json(const std::vector<TrackMapping>& list) {
  Json out = Json::array();
  for (const auto& m : list) out.push_back(track_mapping_to_json(m));
  return out;
}

void log_saved(const char* message, const char* kind, const TrackMapping& m) {
  LOG_INFO("mappings", message, log::text("action", "saved"), log::text("kind", kind), log::display("mapping_id", m.id),
           log::display("mapping_name", m.name), log::num("track_count", m.tracks.size()),
           log::boolean("channel_prefix", m.channel_prefix));
}

}  // namespace

void register_import_commands(CommandTable& t);  // import_commands.cpp

void register_mapping_commands(CommandTable& t) {
  // The import commands go into the same table, before these.
  register_import_commands(t);
  t.add("get_track_mappings", RunMode::Main, [](Args& a) -> Json {
    return mapping_list_json(list_mappings_sorted(MappingStore(a.state().config_dir)));
  });

  t.add("get_selected_mapping_id", RunMode::Main, [](Args& a) -> Json {
    auto id = load_selected_mapping_id(MappingStore(a.state().config_dir));
    // JSON null when no mapping is selected.
    return id ? Json(*id) : Json(nullptr);
  });

  t.add("create_track_mapping", RunMode::Main, [](Args& a) -> Json {
    std::string name = a.text("name");
    TrackList list = a.text_list("trackList");
    bool prefix = a.flag("channelPrefix");
    AppState& state = a.state();
    // Name and track list are validated before the store is opened, so bad input never reads it;
    // only the name's uniqueness needs the stored data.
    fail_if(validate_track_mapping(name, list));
    TrackMapping created = change_store(state, [&](StoredData& data) {
      fail_if(check_mapping_name_unique(data.mappings, name));
      TrackMapping m = new_track_mapping(name, list, prefix);
      data.mappings[m.id] = m;
      data.selected_id = m.id;  // a new mapping is always the selected one
      return m;
    });
    log_saved("mapping_created", "create", created);
    return track_mapping_to_json(created);
  });

  t.add("update_track_mapping", RunMode::Main, [](Args& a) -> Json {
    std::string id = a.text("id");
    std::string name = a.text("name");
    TrackList list = a.text_list("trackList");
    bool prefix = a.flag("channelPrefix");
    AppState& state = a.state();
    fail_if(validate_track_mapping(name, list));
    TrackMapping updated = change_store(state, [&](StoredData& data) {
      // The uniqueness check runs before the lookup, so a clashing name is reported even for an
      // unknown id.
      fail_if(check_mapping_name_unique(data.mappings, name, id));
      auto it = data.mappings.find(id);
      if (it == data.mappings.end()) throw CommandError(fmt::format("Mapping '{}' not found", id));
      it->second.name = name;
      it->second.channel_prefix = prefix;
      set_mapping_tracks(it->second, list);
      // A copy of the changed entry is returned for the log line and the answer.
      return it->second;
    });
    log_saved("mapping_updated", "update", updated);
    return track_mapping_to_json(updated);
  });

  t.add("delete_track_mapping", RunMode::Main, [](Args& a) -> Json {
    std::string id = a.text("id");
    AppState& state = a.state();
    change_store(state, [&](StoredData& data) {
      // Counted before erasing: with one mapping or none, every id, known or not, gets this
      // message, and at least one mapping always remains.
      if (data.mappings.size() < 2)
        throw CommandError("Cannot delete the last remaining mapping. Create another mapping first.");
      // erase returns how many entries it removed, so 0 means the id was unknown.
      if (data.mappings.erase(id) == 0) throw CommandError(fmt::format("Mapping '{}' not found", id));
      // The front end sends its own choice right after; any remaining mapping will do.
      if (data.selected_id == id) data.selected_id = data.mappings.begin()->first;
      // Its mixer settings stay in the store.
    });
    LOG_INFO("mappings", "mapping_deleted", log::text("action", "deleted"), log::display("mapping_id", id));
    return nullptr;
  });

  t.add("set_selected_mapping", RunMode::Main, [](Args& a) -> Json {
    std::optional<std::string> id = a.optional_text("id");
    AppState& state = a.state();
    // The id, or none, is stored as given; nothing here checks that such a mapping exists.
    change_store(state, [&](StoredData& data) { data.selected_id = id; });
    LOG_INFO("mappings", "mapping_selected", log::text("action", "selected"),
             log::display("mapping_id", id.value_or(std::string())));
    return nullptr;
  });
}

}  // namespace stemcard
