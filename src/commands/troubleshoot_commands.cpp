#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/log.h"
#include "troubleshoot/pipeline.h"
#include "troubleshoot/snapshot.h"
#include "util/json.h"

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
  t.add("set_troubleshoot_enabled", RunMode::Main, [](Args& a) -> Json {
    bool enabled = a.flag("enabled");
    a.text("locale");
    TroubleshootState& ts = a.state().troubleshoot_state;
    // The flag changes first: it keeps the new value even when the filter cannot.
    ts.enabled->store(enabled);
    if (!reload_filter(ts.filter_reload, enabled ? "debug" : "warn"))
      throw CommandError("subscriber no longer exists");
    return nullptr;
  });
  t.add("emit_troubleshoot_snapshot_now", RunMode::Main, [](Args& a) -> Json {
    std::string locale = a.text("locale");
    emit_environment_snapshot(a.state(), locale);
    return nullptr;
  });
  t.add("get_troubleshoot_state", RunMode::Main, [](Args& a) -> Json {
    const AppState& s = a.state();
    Json out = Json::object();
    out["enabled"] = s.troubleshoot_state.enabled->load();
    out["logPath"] = lossy_utf8(s.troubleshoot_state.log_path.string());
    out["bufferLen"] = troubleshoot_buffer_len(s);
    return out;
  });
  t.add("get_troubleshoot_buffer", RunMode::Main, [](Args& a) -> Json {
    const auto& buffer = a.state().troubleshoot_state.buffer;
    return buffer ? Json(buffer->lines()) : Json::array();
  });
  t.add("troubleshoot_log_frontend", RunMode::Main, [](Args& a) -> Json {
    std::string level = a.text("level");
    std::string target = a.text("target");
    std::string message = a.text("message");
    SC_LOG(frontend_level(level), frontend_target(target), message);
    return nullptr;
  });
}

}  // namespace stemcard
