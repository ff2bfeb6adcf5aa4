/*
 * Computes the troubleshoot window's size and position, and opens, focuses or closes that window
 * through ShellApi under kTroubleshootWindowLabel. troubleshoot_window_placement is pure
 * arithmetic. build_troubleshoot_window feeds it the main window's geometry and the primary
 * monitor, then turns the result into a WindowSpec. open_troubleshoot_window either focuses the
 * existing window or posts the build to the main loop.
 */
#include "troubleshoot/window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "troubleshoot/log.h"

namespace stemcard {

namespace {

// Rounding comes before clamping, with halves going away from zero, so 752.5 becomes 753.
double rounded_clamp(double v, double lo, double hi) { return std::clamp(std::round(v), lo, hi); }

void build_troubleshoot_window(ShellApi& app) {
  TroubleshootWindowPlacement place = troubleshoot_window_placement(app.window_geometry("main"), app.primary_monitor());
  WindowSpec spec;
  spec.label = kTroubleshootWindowLabel;
  spec.url = "/?view=troubleshoot";
  spec.title = "Troubleshoot";
  spec.width = place.width;
  spec.height = place.height;
  spec.min_width = 640;
  spec.min_height = 480;
  // Only placements sized from the main window carry x. Monitor-based and default sizes are
  // therefore centred by the shell.
  spec.center = !place.x;
  spec.x = place.x;
  spec.y = place.y;
  if (std::string err = app.open_window(spec); !err.empty())
    LOG_WARN("ui", fmt::format("open_troubleshoot_window build failed: {}", err));
}

}  // namespace

TroubleshootWindowPlacement troubleshoot_window_placement(const std::optional<WindowGeometry>& main_window,
                                                          const std::optional<MonitorInfo>& primary_monitor) {
  TroubleshootWindowPlacement p;
  // A zero or negative scale skips this branch and avoids a division by zero. Dividing physical
  // pixels by scale gives logical units: at scale 2, an inner_width of 2000 gives W 1000, a width
  // of 850 and x = X + 75.
  if (main_window && main_window->scale > 0) {
    const double s = main_window->scale;
    const double W = main_window->inner_width / s, H = main_window->inner_height / s;
    const double X = main_window->outer_x / s, Y = main_window->outer_y / s;
    p.width = rounded_clamp(0.85 * W, 640, 1400);
    p.height = rounded_clamp(0.85 * H, 480, 1100);
    // Half the size difference centres the window over the main one. When clamping makes it
    // larger, the offset turns negative: W 600 gives a width of 640 and x = X - 20.
    p.x = X + (W - p.width) * 0.5;
    p.y = Y + (H - p.height) * 0.5;
    return p;
  }
  if (primary_monitor && primary_monitor->full_width > 0 && primary_monitor->full_height > 0) {
    p.width = rounded_clamp(0.5 * primary_monitor->full_width, 720, 1100);
    p.height = rounded_clamp(0.6 * primary_monitor->full_height, 540, 900);
    return p;
  }
  p.width = 900;
  p.height = 700;
  return p;
}

void open_troubleshoot_window(ShellApi& app) {
  if (app.has_window(kTroubleshootWindowLabel)) {
    // Restores, focuses and shows it; the outcome does not matter to the caller.
    app.focus_window(kTroubleshootWindowLabel);
    return;
  }
  // Queued behind the current command, so its reply goes out before the window is built.
  app.post_main([&app] { build_troubleshoot_window(app); });
}

void close_troubleshoot_window(ShellApi& app) {
  if (app.has_window(kTroubleshootWindowLabel)) app.close_window(kTroubleshootWindowLabel);
}

}  // namespace stemcard
