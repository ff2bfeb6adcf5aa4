#pragma once
// The troubleshoot window: its size and place, and opening or closing it through the shell.
#include <optional>

#include "shell/api.h"

namespace stemcard {

inline constexpr const char* kTroubleshootWindowLabel = "troubleshoot";

struct TroubleshootWindowPlacement {
  double width = 0;
  double height = 0;
  // Set only when sized from the main window; otherwise the shell centres it.
  std::optional<double> x;
  std::optional<double> y;
};

// From the main window (85 % of it, centred over it), else from the primary monitor's
// physical size (50 % x 60 %), else 900 x 700. Rounding is half away from zero.
TroubleshootWindowPlacement troubleshoot_window_placement(const std::optional<WindowGeometry>& main_window,
                                                          const std::optional<MonitorInfo>& primary_monitor);

// Brings an open window forward, or has one built on the main thread once the caller
// has returned. Main thread.
void open_troubleshoot_window(ShellApi& app);
// Closes the window as if the user had. Main thread.
void close_troubleshoot_window(ShellApi& app);

}  // namespace stemcard
