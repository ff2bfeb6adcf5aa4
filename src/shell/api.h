#pragma once
// The narrow interface through which the GTK-free core reaches the window shell.
// The GTK shell implements it; the headless runner and tests pass their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace stemcard {

class ShellApi {
 public:
  virtual ~ShellApi() = default;

  // Delivers an event (name, payload) to every page, in call order. Any thread.
  // False when the name is refused or the event cannot be delivered.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Runs fn on the main thread, FIFO with other posted work. Any thread.
  virtual void post_main(std::function<void()> fn) = 0;

  // The application's resource folder, or an error text.
  struct PathResult {
    std::optional<std::filesystem::path> path;
    std::string error;
  };
  virtual PathResult resource_dir() = 0;

  // Whether a window with this label exists.
  virtual bool has_window(std::string_view label) = 0;
};

}  // namespace stemcard
