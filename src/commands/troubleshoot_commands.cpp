#include "commands/command.h"
#include "commands/registry.h"
#include "troubleshoot/log.h"

namespace stemcard {
namespace {

// Exact, case-sensitive: anything else (also "info", "WARN", "") is INFO.
log::Level frontend_level(const std::string& level) {
  if (level == "warn") return log::Level::Warn;
  if (level == "error") return log::Level::Error;
  return log::Level::Info;
}

// Only the front end's own targets are passed through; any other text becomes
// frontend::other, so a page cannot log under a back-end target.
std::string_view frontend_target(const std::string& target) {
  for (std::string_view known : {"frontend::ui", "frontend::ipc", "frontend::onerror", "frontend::unhandledrejection"})
    if (target == known) return known;
  return "frontend::other";
}

}  // namespace

void register_troubleshoot_commands(CommandTable& t) {
  t.add("troubleshoot_log_frontend", RunMode::Main, [](Args& a) -> Json {
    std::string level = a.text("level");
    std::string target = a.text("target");
    std::string message = a.text("message");
    SC_LOG(frontend_level(level), frontend_target(target), message);
    return nullptr;
  });
}

}  // namespace stemcard
