/*
 * Answers the page's built-in commands from a fixed table keyed by the full "plugin:GROUP|CMD"
 * name. run_builtin finds the entry by exact name, refuses window commands when the caller's
 * window is gone, and hands the BuiltinCall to the entry's function, which answers through ok or
 * fail. Opening paths and URLs is checked against the permission table before the desktop handler
 * is started. The dialog entries pass the call on to the native dialogs, which answer later.
 */
#include "shell/gtk_builtins.h"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/gtk_dialogs.h"
#include "shell/logic/permissions.h"
#include "util/spawn.h"

namespace stemcard {

// Returns "" when args is not an object, the key is missing or its value is not a JSON string;
// numbers and booleans are not converted.
std::string arg_text(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a JSON true gives true; "true", 1 and null all read as false.
bool arg_flag(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string open_with_desktop(const std::string& target) { return spawn_detached("xdg-open", {target}); }

namespace {

void open_path(const BuiltinCall& c) {
  std::string path = arg_text(c.args, "path");
  // A missing path reaches the permission check as "".
  if (!PermissionTable::shell_open_allowed(path)) return c.fail("Scoped shell IO error: not allowed to open this path");
  if (std::string err = open_with_desktop(path); !err.empty()) return c.fail(err);
  c.ok(nullptr);
}

void open_url(const BuiltinCall& c) {
  std::string url = arg_text(c.args, "url");
  if (!PermissionTable::url_allowed(url)) return c.fail(fmt::format("Not allowed to open url {}", url));
  if (std::string err = open_with_desktop(url); !err.empty()) return c.fail(err);
  c.ok(nullptr);
}

// Both opener path commands always fail, whatever the path; only plugin:shell|open can open one.
void refuse_path(const BuiltinCall& c) { c.fail(fmt::format("Not allowed to open path {}", arg_text(c.args, "path"))); }

void window_size(const BuiltinCall& c) {
  int cw = 0, ch = 0;
  // GTK's size is logical, so it is multiplied by the integer scale factor: 800×600 at scale 2
  // answers 1600×1200.
  gtk_window_get_size(c.window, &cw, &ch);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(c.window));
  c.ok(Json{{"width", cw * s}, {"height", ch * s}});
}

struct Builtin {
  std::string_view name;
  bool needs_window;  // answered as unsupported when the calling window is gone
  void (*run)(const BuiltinCall&);
};

// Entries with needs_window true dereference c.window and so rely on run_builtin's check.
const Builtin kBuiltins[] = {
    {"plugin:dialog|open", false, [](const BuiltinCall& c) { show_file_dialog(c, false); }},
    {"plugin:dialog|save", false, [](const BuiltinCall& c) { show_file_dialog(c, true); }},
    {"plugin:dialog|message", false, show_message_dialog},
    {"plugin:shell|open", false, open_path},
    {"plugin:opener|open_url", false, open_url},
    {"plugin:opener|open_path", false, refuse_path},
    {"plugin:opener|reveal_item_in_dir", false, refuse_path},
    {"plugin:app|name", false, [](const BuiltinCall& c) { c.ok(c.app.package.name); }},
    {"plugin:app|version", false, [](const BuiltinCall& c) { c.ok(c.app.version); }},
    {"plugin:app|identifier", false, [](const BuiltinCall& c) { c.ok(c.app.identifier); }},
    {"plugin:app|shell_version", false,
     [](const BuiltinCall& c) {
       c.ok(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                        webkit_get_micro_version()));
     }},
    {"plugin:window|title", true,
     [](const BuiltinCall& c) {
       const char* title = gtk_window_get_title(c.window);
       c.ok(std::string(title ? title : ""));
     }},
    {"plugin:window|scale_factor", true,
     [](const BuiltinCall& c) { c.ok(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(c.window)))); }},
    {"plugin:window|inner_size", true, window_size},
    {"plugin:window|outer_size", true, window_size},
    {"plugin:window|is_focused", true,
     [](const BuiltinCall& c) { c.ok(static_cast<bool>(gtk_window_is_active(c.window))); }},
    {"plugin:window|is_visible", true,
     [](const BuiltinCall& c) { c.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(c.window)))); }},
};

}  // namespace

void run_builtin(const BuiltinCall& call) {
  for (const Builtin& b : kBuiltins) {
    if (b.name != call.command) continue;
    // break rather than continue: the name matched, so the call drops to the unsupported answer
    // below.
    if (b.needs_window && !call.window) break;
    b.run(call);
    return;
  }
  // Reached for unknown commands and for window commands without a window, so each call is
  // answered either here or by its entry.
  call.fail(fmt::format("Command {} is not supported by this shell", call.command));
}

}  // namespace stemcard
