#include "lib/startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "audio_engine/engine.h"
#include "build_config.h"
#include "commands/command.h"
#include "lib/app_state.h"
#include "lib/log_pipeline.h"
#include "lib/menu.h"
#include "sd_session/session_marks.h"
#include "staging/scratch.h"
#include "settings/migration_orchestrator.h"
#include "settings/safe_file.h"
#include "settings/settings.h"
#include "track_mappings/store.h"
#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "window_sizing/fit.h"

namespace stemcard {

EnvLookup real_env() {
  return EnvLookup{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* out = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return std::nullopt;
        return std::string(out->pw_dir);
      },
  };
}

std::optional<std::filesystem::path> resolve_config_dir(const EnvLookup& env, std::string_view app_id) {
  std::filesystem::path base;
  std::optional<std::string> xdg = env.getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    std::optional<std::filesystem::path> home = home_dir(env);
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / std::string(app_id);
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  std::optional<std::string> home = env.getenv("HOME");
  if (!home || home->empty()) home = env.user_db_home();
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

AppSettings load_and_migrate_settings(const std::filesystem::path& config_dir,
                                      const std::optional<std::filesystem::path>& home) {
  auto lock = lock_settings(config_dir);
  AppSettings settings = load_settings(config_dir);
  if (!run_migration(config_dir, settings, home)) return settings;
  try {
    save_settings_file(config_dir, settings);
  } catch (const SettingsError& e) {
    LOG_WARN("stemcard_lib", fmt::format("Failed to persist post-migration settings (non-fatal): {}", e.what()));
  }
  return settings;
}

std::string create_dir_all(const std::filesystem::path& dir) {
  int err = files::make_dirs(dir);
  return err ? os_error_text(err) : std::string();
}

SetupResult setup_app(ShellApi& app, const StartupOptions& options) {
  // 1. Configuration directory.
  std::optional<std::filesystem::path> config_dir = resolve_config_dir(options.env, build::kAppId);
  if (!config_dir) return {nullptr, "Failed to resolve app config directory: unknown path"};

  // 2. Create it with its parents.
  if (std::string err = create_dir_all(*config_dir); !err.empty())
    return {nullptr, fmt::format("Failed to create app config directory: {}", err)};

  // 3. Log pipeline: from here on every event reaches the buffer and "troubleshoot.log".
  TroubleshootState troubleshoot = install_log_pipeline(*config_dir);

  // 4. Panic hook.
  auto state = std::make_shared<AppState>();
  install_panic_hook(state->panic_count);

  // Temporary files of a save that a kill or power cut interrupted; under each file's lock,
  // so a save another window is making right now is left alone.
  {
    auto lock = lock_settings(*config_dir);
    safe_file::remove_interrupted_saves(settings_path(*config_dir));
  }
  {
    MappingStore store(*config_dir);
    auto lock = lock_store(store);
    safe_file::remove_interrupted_saves(store.path());
  }

  // 5 and 6. Settings, and the take-over from the earlier version.
  // Never fails; the record is kept until step 12.
  AppSettings settings = load_and_migrate_settings(*config_dir, home_dir(options.env));

  // ---- step 7: orphan scratch sweep (staging) ----
  {
    std::optional<std::string> tmpdir = options.env.getenv("TMPDIR");
    const std::filesystem::path temp_dir =
        tmpdir && !tmpdir->empty() ? std::filesystem::path(*tmpdir) : std::filesystem::path("/tmp");
    sweep_temp_folder(temp_dir);
    // A run killed outright leaves its marked folder in the output folder; when its pointer
    // file did not survive (a temporary folder emptied by a restart), the output folder the
    // user chose last is where it lies.
    if (settings.output_directory && !settings.output_directory->empty())
      sweep_output_folder(*settings.output_directory);
    // The same for a session folder that a killed reverse run left on the card.
    std::optional<std::filesystem::path> reverse_output;
    if (settings.reverse_output_dir) reverse_output = *settings.reverse_output_dir;
    sd_session::sweep_unfinished_sessions(temp_dir, reverse_output);
  }

  // 8. Audio output; without one the program runs on and the mixer commands say so.
  {
    std::shared_ptr<audio::AudioOutput> output = options.audio_output ? options.audio_output : audio::alsa_output();
    EngineStart audio = start_audio_engine(*output);
    if (audio.engine)
      state->audio_handle = std::move(audio.engine);
    else
      LOG_WARN("audio_engine", fmt::format("Native audio engine unavailable (non-fatal): {}", audio.error));
  }

  // 9. Shared state.
  state->config_dir = *config_dir;
  state->troubleshoot_state = std::move(troubleshoot);
  manage_state(state);

  if (options.windows) {
    // 10. Menu bar.
    if (std::string err = app.set_menu(build_menu_bar()); !err.empty()) return {nullptr, err};
    // 11. Fit the main window to its monitor.
    fit_main_window(app);
  }

  // 12. Done; the settings record of step 5 goes out of scope here.
  return {state, {}};
}

}  // namespace stemcard
