#pragma once
// The GTK 3 + WebKitGTK 4.1 window shell. Only the program links it.
#include <functional>
#include <string>
#include <string_view>

#include "lib/app_context.h"
#include "shell/api.h"

namespace stemcard {

struct ShellHooks {
  // Start-up hook: runs once on the main thread after the window "main" exists.
  // Returns "" or the fatal step's message.
  std::function<std::string(ShellApi&)> setup;
  // Menu items of the program's own, by id.
  std::function<void(ShellApi&, std::string_view)> menu_event;
  // Test builds: let WebKitWebDriver drive the pages.
  bool automation = false;
  // Benchmark builds: print "STEMCARD_FIRST_REPLY <CLOCK_MONOTONIC ns>" when the first page
  // command is answered, then end the process.
  bool exit_after_first_reply = false;
  // Test builds: every page call is answered this many milliseconds after its answer is
  // ready, as when the user leaves a native dialog open.
  unsigned reply_delay_ms = 0;
};

// Runs the application until its last window closes; returns the loop's exit code.
// Raises "Error while running Stemcard: {}" when the window system cannot start.
int run_shell(const AppContext& context, ShellHooks hooks);

}  // namespace stemcard
