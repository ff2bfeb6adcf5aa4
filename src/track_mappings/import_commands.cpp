// The import commands: preview a file into a session, apply the user's choices, write
// the template.
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/command.h"
#include "lib/app_state.h"
#include "track_mappings/import/session.h"
#include "track_mappings/store.h"
#include "troubleshoot/log.h"
#include "util/os_error.h"

namespace stemcard {

// Registers three commands, all run on the main thread. The two import commands share state
// through AppState::import_sessions: preview stores the parsed file under a fresh id, and apply
// looks it up by that id and removes it.
void register_import_commands(CommandTable& t) {
  t.add("preview_import_file", RunMode::Main, [](Args& a) -> Json {
    std::string path = a.text("path");
    AppState& state = a.state();
    LOG_INFO("ui::action", "preview_import_file", log::text("action", "import_preview"), log::display("file", path));
    import::ParsedImport parsed;
    import::ImportPreview preview;
    try {
      // stat is checked before the file is read, so an oversized file is refused without reading
      // its contents.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        throw import::ImportError(fmt::format("Failed to access file '{}': {}", path, last_os_error()));
      // st_size is cast to unsigned 64 bits before the comparison; the message shows the size in
      // mebibytes, so 15728640 bytes prints as 15.0.
      if (static_cast<std::uint64_t>(st.st_size) > import::kMaxImportBytes)
        throw import::ImportError(fmt::format("File is too large ({:.1f} MB). Maximum is 10 MB.",
                                              static_cast<double>(st.st_size) / 1048576.0));
      // Only ImportError is caught and reworded with the path; errors from build_import_preview
      // below are outside the try and propagate as they are.
      parsed = import::read_import_file(path);
      import::check_import_limits(parsed);
    } catch (const import::ImportError& e) {
      throw CommandError(fmt::format("Could not import file '{}': {}", path, e.what()));
    }
    preview = import::build_import_preview(parsed, state.config_dir / kStoreFileName);
    // The session id comes from the same random UUID generator as mapping ids.
    std::string id = new_mapping_id();
    {
      // The mutex is held only while the map is changed, not while the file is parsed or the
      // preview is built.
      std::lock_guard lock(state.import_sessions.mutex);
      state.import_sessions.value[id] = std::make_shared<ImportSession>(ImportSession{std::move(parsed)});
    }
    return import::import_preview_to_json(id, preview);
  });

  t.add("apply_import", RunMode::Main, [](Args& a) -> Json {
    std::string session_id = a.text("sessionId");
    std::size_t count = 0;
    // The decoder callback also reports how many actions it read, and only for the log line.
    auto actions = a.record("actions", [&](const Json& v) { return import::import_actions_from_json(v, &count); });
    AppState& state = a.state();
    LOG_INFO("ui::action", "apply_import", log::text("action", "import_apply"), log::display("session_id", session_id),
             log::num("action_count", count));
    // Copying the shared_ptr out under the lock keeps the session alive while apply runs without
    // the lock, and after the entry is erased.
    std::shared_ptr<ImportSession> session;
    {
      std::lock_guard lock(state.import_sessions.mutex);
      auto it = state.import_sessions.value.find(session_id);
      if (it != state.import_sessions.value.end()) session = it->second;
    }
    // An unknown or already used id is reported as expired; the map lookup does not tell the two
    // apart.
    if (!session) throw CommandError("Import session expired. Please re-open the file in the import dialog.");
    import::ApplyResult result;
    try {
      // Any failure here throws before the erase below, so the session stays and the same id can
      // be applied again.
      result = import::apply_import_actions(session->parsed, actions, state.config_dir);
    } catch (const std::exception& e) {
      throw CommandError(fmt::format("Could not apply import: {}", e.what()));
    }
    {
      std::lock_guard lock(state.import_sessions.mutex);
      state.import_sessions.value.erase(session_id);
    }
    // Reading warnings through the local shared_ptr is valid even though the map entry is gone.
    return import::apply_result_to_json(result, session->parsed.warnings);
  });

  t.add("save_template_file", RunMode::Main, [](Args& a) -> Json {
    std::string path = a.text("path");
    LOG_INFO("ui::action", "save_template_file", log::text("action", "template_save"), log::display("file", path));
    try {
      import::write_template_file(path);
    } catch (const std::exception& e) {
      throw CommandError(fmt::format("Could not save template to '{}': {}", path, e.what()));
    }
    // On success the command returns JSON null.
    return nullptr;
  });
}

}  // namespace stemcard
