#pragma once
// The narrow interface through which the GTK-free core reaches the window shell.
// The GTK shell implements it; the headless runner and tests pass their own.
// Every window call must be made on the main thread (post_main from elsewhere).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace stemcard {

// A monitor's work area in physical pixels and its scale factor.
struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  // The whole monitor, physical pixels.
  int full_width = 0;
  int full_height = 0;
};

// A window's scale factor, inner size and outer position (physical pixels).
struct WindowGeometry {
  double scale = 1.0;
  int inner_width = 0;
  int inner_height = 0;
  int outer_x = 0;
  int outer_y = 0;
};

// A window opened at run time (troubleshoot, mixer).
struct WindowSpec {
  std::string label;
  std::string url;  // page address relative to the app root, e.g. "/?view=troubleshoot"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = true;
  // Outer position in logical units; when set, the window is placed there instead of centred.
  std::optional<double> x;
  std::optional<double> y;
};

// The menu bar as data; the shell renders it natively.
struct MenuItem {
  enum class Kind { Custom, Quit, Undo, Redo, Separator, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Custom;
  std::string id;     // Custom only; reported to the menu handler
  std::string label;  // Custom only
};
struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};
struct MenuBar {
  std::vector<Submenu> submenus;
};

class ShellApi {
 public:
  virtual ~ShellApi() = default;

  // Delivers an event (name, payload) to every page, in call order. Any thread.
  // False when the name is refused or the event cannot be delivered.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Runs fn on the main thread, FIFO with other posted work (events, task replies). Any thread.
  virtual void post_main(std::function<void()> fn) = 0;

  // The application's resource folder, or an error text.
  struct PathResult {
    std::optional<std::filesystem::path> path;
    std::string error;
  };
  virtual PathResult resource_dir() = 0;

  // ---- windows (main thread) ----
  // Whether a window with this label exists.
  virtual bool has_window(std::string_view label) = 0;
  // The monitor holding the window; nullopt when there is none or the window is unknown.
  virtual std::optional<MonitorInfo> window_monitor(std::string_view label) { return std::nullopt; }
  // nullopt when the window is unknown or a query fails.
  virtual std::optional<WindowGeometry> window_geometry(std::string_view label) { return std::nullopt; }
  // The display's primary monitor.
  virtual std::optional<MonitorInfo> primary_monitor() { return std::nullopt; }
  // Each returns "" on success or the shell's error text.
  virtual std::string set_window_size(std::string_view label, double width, double height) {
    return "window not found";
  }
  virtual std::string center_window(std::string_view label) { return "window not found"; }
  // Opens a new window showing our page; fails when the label is taken.
  virtual std::string open_window(const WindowSpec& spec) { return "windows are not available"; }
  // Brings a window forward (present + focus).
  virtual std::string focus_window(std::string_view label) { return "window not found"; }
  virtual std::string close_window(std::string_view label) { return "window not found"; }
  // Sets the application's menu bar on every window (present and future).
  virtual std::string set_menu(const MenuBar& bar) { return ""; }
};

}  // namespace stemcard
