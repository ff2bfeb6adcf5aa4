/*
 * Registers open_folder. It runs on the main thread and passes the page's path to xdg-open as a
 * single argument. A nonempty launch error becomes a CommandError, and success replies null.
 */
#include "commands/command.h"
#include "commands/registry.h"
#include "troubleshoot/log.h"
#include "util/spawn.h"

namespace stemcard {

void register_shell_commands(CommandTable& t) {
  t.add("open_folder", RunMode::Main, [](Args& a) -> Json {
    std::string path = a.text("path");
    LOG_INFO("ui::action", "open_folder", log::text("action", "open_folder"), log::display("path", path));
    std::string err = spawn_detached("xdg-open", {path});
    if (!err.empty()) throw CommandError(err);
    return nullptr;
  });
}

}  // namespace stemcard
