#include <gtest/gtest.h>

#include "window_sizing/fit.h"

using namespace stemcard;

TEST(MainWindowFit, Computation) {
  struct Case {
    double w, h, scale, want_w, want_h;
  } cases[] = {
      {1920, 1080, 1, 820, 810},   // roomy screen: the configured size
      {1366, 738, 1, 820, 706},    // short laptop panel
      {2560, 1400, 2, 820, 668},   // physical pixels at scale 2
      {852, 842, 1, 820, 810},     // exactly the size plus margin
      {600, 500, 1, 568, 468},     // below the minimum: requested as computed
      {20, 20, 1, 0, 0},           // the margin never goes negative
      {1401, 1401, 2, 668.5 + 0.5, 668.5 + 0.5},  // 700.5 logical: halves round away from zero
      {1000, 1000, 1.5, 635, 635},                  // 666.67 - 32 = 634.67
  };
  for (const auto& c : cases) {
    FitSize s = compute_main_window_fit(c.w, c.h, c.scale);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h << "@" << c.scale;
  }
}

namespace {
struct FakeShell : ShellApi {
  bool main = true;
  std::optional<MonitorInfo> current, primary;
  std::string size_error, center_error;
  std::vector<std::string> calls;
  bool emit(std::string_view, const Json&) override { return true; }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {}; }
  bool has_window(std::string_view l) override { return main && l == "main"; }
  std::optional<MonitorInfo> window_monitor(std::string_view) override { return current; }
  std::optional<MonitorInfo> primary_monitor() override { return primary; }
  std::string set_window_size(std::string_view, double w, double h) override {
    calls.push_back("size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    return size_error;
  }
  std::string center_window(std::string_view) override {
    calls.push_back("center");
    return center_error;
  }
};
}  // namespace

TEST(MainWindowFit, ShellSteps) {
  FakeShell s;
  s.primary = MonitorInfo{0, 0, 1366, 738, 1};
  fit_main_window(s);  // no current monitor: the primary one
  EXPECT_EQ(s.calls, (std::vector<std::string>{"size 820x706", "center"}));

  FakeShell failing;
  failing.current = MonitorInfo{0, 0, 1920, 1080, 1};
  failing.size_error = "boom";
  fit_main_window(failing);  // a failed resize skips the centring
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"size 820x810"}));

  FakeShell none;
  fit_main_window(none);  // no monitor at all: nothing changes
  EXPECT_TRUE(none.calls.empty());

  FakeShell nomain;
  nomain.main = false;
  nomain.current = MonitorInfo{0, 0, 1920, 1080, 1};
  fit_main_window(nomain);
  EXPECT_TRUE(nomain.calls.empty());
}
