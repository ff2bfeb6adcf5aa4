/*
 * Builds and checks the messages of the page command channel: a random hex channel key, event-name
 * and call-id validation, the reply envelope, and the scripts evaluated in pages.
 * route_page_message parses a page's message and makes its reply handle from the call id. It
 * refuses the message unless it carries the channel key and comes from a local page. It then sends
 * plugin: commands through the permission table to the built-ins, answering listen and unlisten
 * itself, and sends every other command to dispatch_command. Each refusal answers through fail
 * with a JSON string.
 */
#include "shell/logic/ipc.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/decode.h"
#include "shell/logic/permissions.h"
#include "util/os_error.h"
#include "util/panic.h"

namespace stemcard {

std::string make_channel_key() {
  unsigned char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked, so the loop accumulates until all 16 are
    // filled, retrying on EINTR.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic(fmt::format("random source failed: {}", os_error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Two lowercase hex digits per byte give a 32-character key.
  for (unsigned char c : buf) hex += fmt::format("{:02x}", c);
  return hex;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string reply_envelope(bool ok, std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 24);
  // json_text is spliced in verbatim, so it must already be serialised JSON; for example, ok with
  // "3" gives {"ok":true,"value":3}.
  out += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json_text;
  out += '}';
  return out;
}

namespace {
void fail(const std::shared_ptr<ReplyHandle>& reply, const std::string& text) { reply->reply(false, dump_json(Json(text))); }
}  // namespace

bool valid_call_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void route_page_message(std::string_view body, std::string_view channel_key, const PageOrigin& origin,
                        ShellApi* shell, BuiltinCommands& builtins, const PageReplyFactory& make_reply) {
  // Only our own pages on the app scheme carry the key; anything else gets no command run.
  Json msg;
  try {
    msg = decode::parse_strict(body);
  } catch (const std::exception& e) {
    // With unparseable input no call id can be read, so the failure goes to a reply handle made
    // from the empty id.
    fail(make_reply(""), "malformed command message");
    return;
  }
  std::string call_id;
  // An id that is missing, not a string or rejected by valid_call_id becomes "". The reply handle
  // is still made, so the refusal below can be answered.
  if (msg.is_object() && msg.contains("id") && msg["id"].is_string() && valid_call_id(msg["id"].get<std::string>()))
    call_id = msg["id"].get<std::string>();
  std::shared_ptr<ReplyHandle> reply = make_reply(std::move(call_id));
  // The key and origin are checked before cmd is looked at, so a message without the key gets the
  // same refusal whatever its command.
  if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() || msg["key"].get<std::string>() != channel_key ||
      !origin.local) {
    fail(reply, "command channel refused: not one of the application's pages");
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    fail(reply, "malformed command message");
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  bool bytes = msg.contains("bytes") && msg["bytes"] == true;

  if (is_builtin_command(cmd)) {
    if (std::string denied = PermissionTable::instance().check(cmd, origin.window_label, origin.local); !denied.empty()) {
      fail(reply, denied);
      return;
    }
    // A bytes message passes no args to a built-in; it gets an empty object instead.
    const Json args = bytes || !msg.contains("args") ? Json::object() : msg["args"];
    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
      // Listeners live in the page script; the shell delivers every event to every page.
      const Json* ev = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
      if (!ev || !ev->is_string() || !valid_event_name(ev->get<std::string>())) {
        fail(reply, "invalid event name");
        return;
      }
      // listen answers 0 and unlisten answers null; nothing is registered in the shell itself.
      reply->reply(true, cmd == "plugin:event|listen" ? "0" : "null");
      return;
    }
    builtins.call(cmd, args, origin.window_label, std::move(reply));
    return;
  }

  CommandRequest req;
  req.name = cmd;
  // msg is not read after this, so args is moved rather than copied. With bytes set, req.args
  // keeps whatever CommandRequest starts it with.
  if (!bytes) req.args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
  req.reply = reply;
  req.window_label = origin.window_label;
  if (!dispatch_command(std::move(req), shell)) fail(reply, command_not_found_text(cmd));
}

// The injected script's source, embedded at build time from the front end's tree.
extern const std::string_view kPageScriptTemplate;

std::string page_script(std::string_view channel_key) {
  static constexpr std::string_view kSlot = "__CHANNEL_KEY__";
  std::string script(kPageScriptTemplate);
  std::size_t at = script.find(kSlot);
  // The second search starts one past the first match, so a template with no slot, or with two or
  // more, panics instead of yielding a script with the key missing or placed once among several
  // slots.
  if (at == std::string::npos || script.find(kSlot, at + 1) != std::string::npos)
    panic("the page script needs exactly one place for the channel key");
  script.replace(at, kSlot.size(), channel_key);
  return script;
}

std::string event_delivery_script(std::string_view channel_key, std::string_view event, std::string_view payload_json) {
  // The name is a restricted identifier and the payload is JSON, which is valid JavaScript.
  return fmt::format("window.__STEMCARD_DELIVER__ && window.__STEMCARD_DELIVER__(\"{}\", \"{}\", {});", channel_key,
                     event, payload_json);
}

std::string reply_delivery_script(std::string_view channel_key, std::string_view call_id, std::string_view envelope) {
  // The id is a restricted identifier; the envelope goes as a JSON string the page parses,
  // so it reads exactly as JSON (a "__proto__" key stays a plain member).
  return fmt::format("window.__STEMCARD_REPLY__ && window.__STEMCARD_REPLY__(\"{}\", \"{}\", {});", channel_key,
                     call_id, dump_json(Json(std::string(envelope))));
}

}  // namespace stemcard
