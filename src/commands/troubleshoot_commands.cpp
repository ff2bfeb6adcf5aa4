#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/desktop.h"
#include "troubleshoot/log.h"
#include "troubleshoot/payload.h"
#include "troubleshoot/pipeline.h"
#include "troubleshoot/snapshot.h"
#include "troubleshoot/window.h"
#include "util/json.h"
#include "util/os_error.h"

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

Json reveal_failed(std::string message) {
  Json e = Json::object();
  e["kind"] = "revealFailed";
  e["mailtoOk"] = true;
  e["message"] = std::move(message);
  return e;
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
  t.add("build_send_logs_payload", RunMode::Main, [](Args& a) -> Json {
    std::string locale = a.text("locale");
    bool redact = a.flag("redact");
    const AppState& s = a.state();
    const auto& buffer = s.troubleshoot_state.buffer;
    std::vector<std::string> lines = buffer ? buffer->lines() : std::vector<std::string>{};
    EnvironmentSnapshot env = environment_snapshot(s, locale, lines.size());
    return send_logs_payload_to_json(build_send_logs_payload(
        std::move(lines), env, lossy_utf8(s.troubleshoot_state.log_path.string()), redact));
  });
  t.add("send_logs", RunMode::Main, [](Args& a) -> Json {
    SendLogsPayload payload = a.record("payload", send_logs_payload_from_json);
    const AppState& s = a.state();
    // Only the e-mail this program prepares is opened: the link is rebuilt from the
    // payload's own subject and body, so a page cannot have the desktop open anything else.
    std::string link = mailto_link(payload.subject, payload.body);
    if (payload.mailto_uri != link)
      throw CommandError("The e-mail link does not match its subject and body; nothing was opened.");
    if (!open_uri_with_default_handler(link).empty()) throw CommandErrorValue(Json{{"kind", "noMailtoHandler"}});
    // The file shown is always the program's own log, never a path from the page.
    std::error_code ec;
    std::filesystem::path file = std::filesystem::canonical(s.troubleshoot_state.log_path, ec);
    if (ec) throw CommandErrorValue(reveal_failed(os_error_text(ec)));
    if (std::string err = reveal_in_file_manager(file); !err.empty()) throw CommandErrorValue(reveal_failed(err));
    return nullptr;
  });
  t.add("open_troubleshoot_window", RunMode::Main, [](Args& a) -> Json {
    open_troubleshoot_window(a.app());
    return nullptr;
  });
  t.add("close_troubleshoot_window", RunMode::Main, [](Args& a) -> Json {
    close_troubleshoot_window(a.app());
    return nullptr;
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
