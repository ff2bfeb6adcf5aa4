// The troubleshoot window: its placement, and opening and closing through the shell.
#include <deque>
#include <set>

#include "lib/menu.h"
#include "troubleshoot/window.h"
#include "troubleshoot_harness.h"

namespace stemcard {
namespace {

using testing::TroubleshootTest;

// A traced example: a main window of 820×810 at (100,50) gives 697×689 (688.5 rounds up), with
// x=100+(820−697)/2=161.5 and y=50+(810−689)/2=110.5. Scale 2 with doubled physical numbers gives
// the same result. Sizes are held between 640×480 and 1400×1100 and centred even where that puts x
// or y below zero.
TEST(TroubleshootWindowPlacement, Table) {
  struct Case {
    const char* what;
    std::optional<WindowGeometry> main;
    std::optional<MonitorInfo> monitor;
    double w, h;
    std::optional<double> x, y;
  };
  // The work area is set 40 pixels short, so the monitor cases show that only the full size
  // counts.
  auto mon = [](int w, int h) {
    MonitorInfo m;
    m.width = w;
    m.height = h - 40;  // the work area is not what counts
    m.full_width = w;
    m.full_height = h;
    return m;
  };
  // Without a main window, the size comes from the monitor alone and no position is set. 1920×1080
  // gives 960×648, and larger monitors are capped at 1100×900. With no monitor, or one of zero
  // size, the result is 900×700.
  const MonitorInfo big = mon(1920, 1080);
  const Case cases[] = {
      // 688.5 rounds up; centred over the main window's outer corner.
      {"start size", WindowGeometry{1, 820, 810, 100, 50}, big, 697, 689, 161.5, 110.5},
      {"scale 2", WindowGeometry{2, 1640, 1620, 200, 100}, big, 697, 689, 161.5, 110.5},
      {"minimum width", WindowGeometry{1, 640, 700, 0, 0}, big, 640, 595, 0, 52.5},
      {"largest", WindowGeometry{1, 1647, 1294, 0, 0}, big, 1400, 1100, 123.5, 97},
      {"larger still", WindowGeometry{1, 3000, 2000, 0, 0}, big, 1400, 1100, 800, 450},
      {"tiny main", WindowGeometry{1, 100, 100, 10, 10}, big, 640, 480, -260, -180},
      {"monitor 1920x1080", std::nullopt, big, 960, 648, std::nullopt, std::nullopt},
      {"monitor 2560x1440", std::nullopt, mon(2560, 1440), 1100, 864, std::nullopt, std::nullopt},
      {"monitor 3840x2160", std::nullopt, mon(3840, 2160), 1100, 900, std::nullopt, std::nullopt},
      {"monitor 1024x768", std::nullopt, mon(1024, 768), 720, 540, std::nullopt, std::nullopt},
      {"monitor 1441x901", std::nullopt, mon(1441, 901), 721, 541, std::nullopt, std::nullopt},  // halves away from 0
      {"no monitor", std::nullopt, std::nullopt, 900, 700, std::nullopt, std::nullopt},
      {"monitor without a size", std::nullopt, MonitorInfo{}, 900, 700, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TroubleshootWindowPlacement p = troubleshoot_window_placement(c.main, c.monitor);
    EXPECT_EQ(p.width, c.w) << c.what;
    EXPECT_EQ(p.height, c.h) << c.what;
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
  }
}

// A shell with windows: work posted to the main thread waits until the test runs it.
class WindowShell : public testing::FakeShell {
 public:
  // The shell starts with a main window at the origin, so opening the troubleshoot window is
  // placed relative to it.
  std::set<std::string> windows{"main"};
  std::optional<WindowGeometry> main_geometry = WindowGeometry{1, 820, 810, 0, 0};
  std::optional<MonitorInfo> monitor;
  std::vector<WindowSpec> opened;
  // Each open, focus and close is recorded in the order it happens.
  std::vector<std::string> calls;
  std::deque<std::function<void()>> queue;

  // Queued instead of run, so a test can check that nothing was built while the command ran and
  // then run the queue with drain.
  void post_main(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  // Runs the queue front to back, including work queued while it drains, until the queue is empty.
  void drain() {
    while (!queue.empty()) {
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }
  bool has_window(std::string_view label) override { return windows.count(std::string(label)) > 0; }
  std::optional<WindowGeometry> window_geometry(std::string_view label) override {
    return label == "main" && has_window("main") ? main_geometry : std::nullopt;
  }
  std::optional<MonitorInfo> primary_monitor() override { return monitor; }
  std::string open_window(const WindowSpec& spec) override {
    calls.push_back("open " + spec.label);
    // An existing label is refused with a text, which is what the second of two queued opens
    // meets.
    if (has_window(spec.label)) return "a window labelled `" + spec.label + "` already exists";
    windows.insert(spec.label);
    opened.push_back(spec);
    return "";
  }
  std::string focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
    return has_window(label) ? "" : "window not found";
  }
  // Closing always reports success and removes the label, whether or not the window existed.
  std::string close_window(std::string_view label) override {
    calls.push_back("close " + std::string(label));
    windows.erase(std::string(label));
    return "";
  }
};

// The command replies null before any window work runs. With the main window at the origin, the
// position is (820−697)/2=61.5 and (810−689)/2=60.5.
TEST_F(TroubleshootTest, OpenAnswersFirstThenBuildsTheWindow) {
  WindowShell shell;
  auto [ok, text] = testing::dispatch(shell, "open_troubleshoot_window", Json::object());
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "null");
  EXPECT_TRUE(shell.calls.empty());  // nothing built while the command ran
  shell.drain();
  ASSERT_EQ(shell.opened.size(), 1u);
  const WindowSpec& w = shell.opened[0];
  EXPECT_EQ(w.label, "troubleshoot");
  EXPECT_EQ(w.url, "/?view=troubleshoot");
  EXPECT_EQ(w.title, "Troubleshoot");
  EXPECT_EQ(w.width, 697);
  EXPECT_EQ(w.height, 689);
  EXPECT_EQ(w.min_width, 640);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_EQ(w.x, 61.5);
  EXPECT_EQ(w.y, 60.5);
  EXPECT_FALSE(w.center);

  // Open again: brought forward, nothing new built.
  testing::dispatch(shell, "open_troubleshoot_window", Json::object());
  shell.drain();
  // A second open finds the window and only focuses it.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"open troubleshoot", "focus troubleshoot"}));
}

// With no main window, the full 2560×1440 monitor gives 1100×864, and centring replaces a
// position.
TEST_F(TroubleshootTest, WithoutAMainWindowItIsCentredOnTheMonitor) {
  WindowShell shell;
  shell.windows.clear();
  MonitorInfo m;
  m.full_width = 2560;
  m.full_height = 1440;
  shell.monitor = m;
  testing::dispatch(shell, "open_troubleshoot_window", Json::object());
  shell.drain();
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0].width, 1100);
  EXPECT_EQ(shell.opened[0].height, 864);
  EXPECT_TRUE(shell.opened[0].center);
  EXPECT_FALSE(shell.opened[0].x);
}

// Both builds are queued before either runs. The second meets the existing label, and its refusal
// is logged as a WARN line instead of being returned to the caller.
TEST_F(TroubleshootTest, TwoOpensBeforeTheFirstBuildLeaveOneWindowAndLogTheRefusal) {
  WindowShell shell;
  testing::dispatch(shell, "open_troubleshoot_window", Json::object());
  testing::dispatch(shell, "open_troubleshoot_window", Json::object());
  shell.drain();
  EXPECT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(buffer().back(),
            "[WARN] ui open_troubleshoot_window build failed: a window labelled `troubleshoot` already exists");
}

// With no troubleshoot window, close makes no shell call at all.
TEST_F(TroubleshootTest, CloseOnlyAnOpenWindow) {
  WindowShell shell;
  EXPECT_EQ(testing::dispatch(shell, "close_troubleshoot_window", Json::object()).second, "null");
  EXPECT_TRUE(shell.calls.empty());
  shell.windows.insert("troubleshoot");
  EXPECT_EQ(testing::dispatch(shell, "close_troubleshoot_window", Json::object()).second, "null");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"close troubleshoot"}));
  EXPECT_FALSE(shell.has_window("troubleshoot"));
}

TEST_F(TroubleshootTest, MenuItemOpensTheWindowWhileMainExists) {
  WindowShell shell;
  handle_menu_event(shell, "show_troubleshoot");
  shell.drain();
  EXPECT_EQ(shell.opened.size(), 1u);
  // Before any draining, the last shell call after the second menu event is a focus of the
  // existing window.
  handle_menu_event(shell, "show_troubleshoot");
  EXPECT_EQ(shell.calls.back(), "focus troubleshoot");

  // Without a main window, the menu item leads to no shell call at all.
  WindowShell gone;
  gone.windows.clear();
  handle_menu_event(gone, "show_troubleshoot");
  gone.drain();
  EXPECT_TRUE(gone.calls.empty());
}

}  // namespace
}  // namespace stemcard
