#pragma once
// The start-up sequence, shared by the program (GTK shell) and the headless runner.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/api.h"

namespace stemcard {

struct AppState;
namespace audio {
class AudioOutput;
}

// The per-user configuration directory joined with the application id, from the
// environment: XDG_CONFIG_HOME when non-empty and absolute, else $HOME/.config, else the
// user database's home/.config. nullopt when there is no home directory.
struct EnvLookup {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::optional<std::string>()> user_db_home;
};
EnvLookup real_env();
std::optional<std::filesystem::path> resolve_config_dir(const EnvLookup& env, std::string_view app_id);

// HOME when set and not empty, else the user database's home when not empty; none otherwise.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// Start-up steps 5 and 6: loads "settings.json", takes the earlier version's folders and
// mappings over, and writes the file back only when that changed it (a failed write is a
// WARN line). Holds the settings lock throughout, so a second window starting at the same
// moment waits instead of migrating twice. Returns the record as start-up goes on with it.
struct AppSettings;
AppSettings load_and_migrate_settings(const std::filesystem::path& config_dir,
                                      const std::optional<std::filesystem::path>& home);

// Creates the directory and its missing parents (0777 before umask). Returns "" or the
// system error "{text} (os error {n})" of the step that failed (EEXIST for a file in the way).
std::string create_dir_all(const std::filesystem::path& dir);

struct StartupOptions {
  EnvLookup env = real_env();
  // Whether to run the window steps (menu bar, fit). The headless runner has no windows.
  bool windows = true;
  // The audio output the engine opens; empty: ALSA's "default" device.
  std::shared_ptr<audio::AudioOutput> audio_output;
};

// Runs the start-up steps in order. Returns the registered AppState, or the message of the
// fatal step ("Failed to resolve app config directory: unknown path", ...). The caller
// raises "Failed to setup app: error encountered during setup hook: {}" on failure.
struct SetupResult {
  std::shared_ptr<AppState> state;
  std::string error;
};
SetupResult setup_app(ShellApi& app, const StartupOptions& options = {});

}  // namespace stemcard
