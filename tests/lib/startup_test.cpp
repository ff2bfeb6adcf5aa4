/*
 * Tests the startup path: resolving and creating the config directory, preparing rendering
 * environment variables, setup_app with its fatal steps, and the menu bar with its event handling.
 * fake_env answers variable lookups from a map and returns a fixed database home, and
 * RecordingShell records each emitted event as its name plus the JSON payload and stores the menu
 * it is given. A successful setup_app registers a process-wide state, which is why the startup
 * test runs its failing cases first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "build_config.h"
#include "commands/command.h"
#include "lib/app_state.h"
#include "lib/environment.h"
#include "lib/menu.h"
#include "lib/startup.h"

using namespace stemcard;
namespace fs = std::filesystem;

namespace {
// Both lambdas capture by value, so the lookup stays valid after the arguments are gone; a name
// absent from the map reads as unset.
EnvLookup fake_env(std::map<std::string, std::string> vars, std::optional<std::string> db_home) {
  return EnvLookup{[vars](const char* n) -> std::optional<std::string> {
                     auto it = vars.find(n);
                     if (it == vars.end()) return std::nullopt;
                     return it->second;
                   },
                   [db_home] { return db_home; }};
}

// The pid and a random number keep directories of concurrent runs apart; create_directories also
// makes any missing parents.
fs::path temp_dir() {
  fs::path base = fs::temp_directory_path() / ("stemcard-startup-" + std::to_string(getpid()) + "-" +
                                               std::to_string(std::rand()));
  fs::create_directories(base);
  return base;
}

struct RecordingShell : ShellApi {
  std::vector<std::string> events;
  std::string menu_error;
  std::optional<MenuBar> menu;
  bool emit(std::string_view e, const Json& p) override {
    events.push_back(std::string(e) + " " + dump_json(p));
    return true;
  }
  // Runs the task at once on the calling thread, so its effects are visible as soon as the call
  // returns.
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {}; }
  bool has_window(std::string_view l) override { return l == "main"; }
  // Stores the bar and returns menu_error; an empty string is how these tests let the menu
  // succeed.
  std::string set_menu(const MenuBar& bar) override {
    menu = bar;
    return menu_error;
  }
};
}  // namespace

TEST(ConfigDir, Resolution) {
  const std::string id = build::kAppId;
  // The cases show the order of preference: an absolute XDG_CONFIG_HOME joined with the id;
  // otherwise a non-empty HOME plus .config; otherwise the database home plus .config; with no
  // usable home, no result. A relative or empty XDG_CONFIG_HOME is passed over.
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> db;
    std::optional<std::string> want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/db", "/x/cfg/" + id},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/db", "/home/u/.config/" + id},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/db", "/home/u/.config/" + id},
      {{{"HOME", ""}}, "/db", "/db/.config/" + id},
      {{}, "/db", "/db/.config/" + id},
      {{}, std::nullopt, std::nullopt},
      {{{"HOME", ""}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_config_dir(fake_env(c.vars, c.db), id);
    if (c.want)
      EXPECT_EQ(got.value_or("<none>"), fs::path(*c.want));
    else
      EXPECT_FALSE(got.has_value()) << *got;
  }
}

TEST(ConfigDir, CreateReportsTheSystemError) {
  fs::path base = temp_dir();
  // Success is an empty string, and all missing parents are created along the way.
  EXPECT_EQ(create_dir_all(base / "a" / "b" / "c"), "");
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
  EXPECT_EQ(create_dir_all(base / "a" / "b" / "c"), "");  // existing is fine

  std::ofstream(base / "file") << "x";
  // Errors come back as the system message followed by its errno in parentheses: a file in the way
  // gives 17, a file used as a parent gives 20.
  EXPECT_EQ(create_dir_all(base / "file"), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(base / "file" / "below"), "Not a directory (os error 20)");
  fs::remove_all(base);
}

TEST(Environment, Preparation) {
  struct Case {
    const char* gsk_before;  // nullptr: unset
    const char* gsk_after;
  } cases[] = {{nullptr, "cairo"}, {"", ""}, {"gl", "gl"}, {"g\xffl", "cairo"}};
  // An unset GSK_RENDERER becomes cairo, a set one is kept even when empty, and the last case's
  // value is replaced by cairo just as an unset one would be.
  for (const auto& c : cases) {
    // Reset to 0 before each case, so the check below proves prepare_environment overrides an
    // existing value with 1.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    if (c.gsk_before)
      setenv("GSK_RENDERER", c.gsk_before, 1);
    else
      unsetenv("GSK_RENDERER");
    prepare_environment();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    ASSERT_NE(std::getenv("GSK_RENDERER"), nullptr);
    EXPECT_STREQ(std::getenv("GSK_RENDERER"), c.gsk_after);
  }
}

// One process, one registered state: the failure cases run before the success case.
TEST(Startup, FatalStepsThenSuccess) {
  fs::path base = temp_dir();
  RecordingShell shell;

  // No variables and no database home: resolution fails before anything is created.
  StartupOptions none;
  none.env = fake_env({}, std::nullopt);
  EXPECT_EQ(setup_app(shell, none).error, "Failed to resolve app config directory: unknown path");

  std::ofstream(base / "blocked") << "x";
  StartupOptions blocked;
  // XDG_CONFIG_HOME names a regular file, so creating the directory beneath it fails with errno
  // 20, and the message is prefixed by the failing step.
  blocked.env = fake_env({{"XDG_CONFIG_HOME", (base / "blocked").string()}}, std::nullopt);
  EXPECT_EQ(setup_app(shell, blocked).error, "Failed to create app config directory: Not a directory (os error 20)");

  StartupOptions menu_fails;
  menu_fails.env = fake_env({{"XDG_CONFIG_HOME", (base / "cfg").string()}, {"TMPDIR", base.string()}}, std::nullopt);
  shell.menu_error = "menu could not be set";
  // The shell's set_menu error becomes the whole error text, with no prefix.
  EXPECT_EQ(setup_app(shell, menu_fails).error, "menu could not be set");

  shell.menu_error.clear();
  // The same options succeed once set_menu reports no error; the config directory left by the
  // failed attempt is accepted as existing.
  SetupResult ok = setup_app(shell, menu_fails);
  ASSERT_EQ(ok.error, "");
  ASSERT_TRUE(ok.state);
  EXPECT_EQ(ok.state->config_dir, base / "cfg" / build::kAppId);
  EXPECT_TRUE(fs::is_directory(ok.state->config_dir));
  EXPECT_EQ(ok.state->troubleshoot_state.log_path, ok.state->config_dir / "troubleshoot.log");
  // A new state starts with both stop flags clear, no panics counted, no import sessions or exit
  // codes, and troubleshooting off.
  EXPECT_FALSE(ok.state->conversion_stop_flag->load());
  EXPECT_FALSE(ok.state->reverse_stop_flag->load());
  EXPECT_EQ(ok.state->panic_count->load(), 0u);
  EXPECT_TRUE(ok.state->import_sessions.value.empty());
  EXPECT_TRUE(ok.state->ffmpeg_exit_codes->value.empty());
  EXPECT_FALSE(ok.state->troubleshoot_state.enabled->load());
  // The successful setup registered its state process-wide, where managed_state finds it.
  ASSERT_TRUE(managed_state());
  EXPECT_EQ(managed_state()->config_dir, ok.state->config_dir);
  ASSERT_TRUE(shell.menu);
  fs::remove_all(base);
}

TEST(Menu, BarLayout) {
  // File holds only Quit, Edit holds the standard editing items with one separator after Redo, and
  // Help holds three items told apart by id.
  MenuBar bar = build_menu_bar();
  using K = MenuItem::Kind;
  ASSERT_EQ(bar.submenus.size(), 3u);
  EXPECT_EQ(bar.submenus[0].label, "File");
  EXPECT_EQ(bar.submenus[1].label, "Edit");
  EXPECT_EQ(bar.submenus[2].label, "Help");
  std::vector<K> edit;
  for (const auto& i : bar.submenus[1].items) edit.push_back(i.kind);
  EXPECT_EQ(edit, (std::vector<K>{K::Undo, K::Redo, K::Separator, K::Cut, K::Copy, K::Paste, K::SelectAll}));
  ASSERT_EQ(bar.submenus[0].items.size(), 1u);
  EXPECT_EQ(bar.submenus[0].items[0].kind, K::Quit);
  const auto& help = bar.submenus[2].items;
  ASSERT_EQ(help.size(), 3u);
  EXPECT_EQ(help[0].id, "show_about");
  EXPECT_EQ(help[0].label, "About Stemcard");
  EXPECT_EQ(help[1].id, "check_for_updates");
  EXPECT_EQ(help[1].label, "Check for Updates\xE2\x80\xA6");  // one U+2026
  EXPECT_EQ(help[2].id, "show_troubleshoot");
  EXPECT_EQ(help[2].label, "Troubleshoot\xE2\x80\xA6");
}

TEST(Menu, Events) {
  RecordingShell shell;
  // Known ids emit their event with a null payload; the unknown id emits nothing.
  handle_menu_event(shell, "show_about");
  handle_menu_event(shell, "check_for_updates");
  handle_menu_event(shell, "something_else");
  EXPECT_EQ(shell.events, (std::vector<std::string>{"show-about null", "show-update-dialog null"}));

  // With no main window, even a known id emits nothing.
  struct NoMain : RecordingShell {
    bool has_window(std::string_view) override { return false; }
  } gone;
  handle_menu_event(gone, "show_about");
  EXPECT_TRUE(gone.events.empty());
}
