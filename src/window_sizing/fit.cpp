/*
 * Sizes the main window from the work area of its monitor, or of the primary monitor when that is
 * unknown. The area is turned into logical units, reduced by a margin, capped, rounded, and
 * applied through the shell before centring; each failure is logged, and a failed resize ends the
 * fit.
 */
#include "window_sizing/fit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "troubleshoot/log.h"

namespace stemcard {

namespace {
constexpr double kMargin = 32.0;
constexpr double kMaxWidth = 820.0;
constexpr double kMaxHeight = 810.0;
}  // namespace

// Example: 2560 x 1440 pixels at scale 2 is 1280 x 720 logical; less 32 gives 1248 x 688; the cap
// makes it 820 x 688.
FitSize compute_main_window_fit(double work_width_px, double work_height_px, double scale) {
  double work_w = work_width_px / scale;
  double work_h = work_height_px / scale;
  // std::round rounds halves away from zero.
  return {std::round(std::min(kMaxWidth, std::max(0.0, work_w - kMargin))),
          std::round(std::min(kMaxHeight, std::max(0.0, work_h - kMargin)))};
}

void fit_main_window(ShellApi& app) {
  if (!app.has_window("main")) {
    LOG_WARN("ui", "main window not found for size fit");
    return;
  }
  std::optional<MonitorInfo> mon = app.window_monitor("main");
  if (!mon) mon = app.primary_monitor();
  if (!mon) {
    LOG_WARN("ui", "no monitor available for main window size fit");
    return;
  }
  double work_w = mon->width / mon->scale;
  double work_h = mon->height / mon->scale;
  FitSize size = compute_main_window_fit(mon->width, mon->height, mon->scale);
  // A failed resize returns before centring, so the window is never centred at its old size.
  if (std::string err = app.set_window_size("main", size.width, size.height); !err.empty()) {
    LOG_WARN("ui", fmt::format("main window set_size failed: {}", err));
    return;
  }
  // A failed centring is only logged; the debug line with the chosen size still follows.
  if (std::string err = app.center_window("main"); !err.empty()) {
    LOG_WARN("ui", fmt::format("main window center failed: {}", err));
  }
  LOG_DEBUG("ui", "main_window_sized", log::f64("work_w", work_w), log::f64("work_h", work_h),
            log::f64("width", size.width), log::f64("height", size.height));
}

}  // namespace stemcard
