#pragma once
// Fit of the main window to its monitor's work area.
#include "shell/api.h"

namespace stemcard {

struct FitSize {
  double width;
  double height;
};

// The logical size for a work area given in physical pixels at a scale factor:
// the work area less a 32-pixel margin per axis, capped at 820 x 810, never below 0,
// rounded half away from zero after the cap.
FitSize compute_main_window_fit(double work_width_px, double work_height_px, double scale);

// Start-up's last step: shrinks "main" to its monitor and centres it. Never fails; logs.
void fit_main_window(ShellApi& app);

}  // namespace stemcard
