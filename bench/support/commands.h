#pragma once
// Running commands through the real dispatcher inside a benchmark, with no window behind it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command.h"
#include "shell/api.h"
#include "util/json.h"

namespace stemcard::bench {

// Drops every event and runs main-thread work in place.
struct NullShell : ShellApi {
  bool emit(std::string_view, const Json&) override { return true; }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {std::nullopt, "none"}; }
  bool has_window(std::string_view) override { return false; }
};

struct Reply : ReplyHandle {
  bool ok = false;
  std::string text;
  void reply(bool is_ok, std::string json_text) override {
    ok = is_ok;
    text = std::move(json_text);
  }
};

// One command from the main page; the reply as the dispatcher left it on return.
inline std::shared_ptr<Reply> run_command(ShellApi& shell, std::string name, Json args = Json::object()) {
  auto reply = std::make_shared<Reply>();
  dispatch_command(CommandRequest{std::move(name), std::move(args), reply, "main"}, &shell);
  return reply;
}

}  // namespace stemcard::bench
