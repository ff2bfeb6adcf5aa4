/*
 * Builds the sorted list of granted built-in command names from a fixed group table and answers
 * permission checks against it. A check requires a local page, a name in the list and a window
 * label matching one of three window patterns. glob_match supplies the "*" wildcard used for both
 * window labels and the URL scope; shell_open_allowed uses a regular expression instead. The table
 * is built once, on the first call to instance.
 */
#include "shell/logic/permissions.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

namespace stemcard {

namespace {
// One plugin group and its command names; each pair becomes one "plugin:GROUP|CMD" entry.
struct Group {
  const char* name;
  std::vector<const char*> commands;
};

// The command answering the shell's own version is "app|shell_version"; the URL-opening
// group is "opener".
const std::vector<Group>& granted_groups() {
  static const std::vector<Group> groups = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title"}},
  };
  return groups;
}

const char* const kWindows[] = {"main", "mixer", "troubleshoot"};
}  // namespace

PermissionTable::PermissionTable() {
  for (const auto& g : granted_groups())
    for (const char* c : g.commands) allowed_.push_back(fmt::format("plugin:{}|{}", g.name, c));
  // Sorting lets check use binary_search; the order is the plain character order of the full
  // names.
  std::sort(allowed_.begin(), allowed_.end());
}

const PermissionTable& PermissionTable::instance() {
  // A function-local static, constructed once on first use; C++ makes that initialisation
  // thread-safe.
  static const PermissionTable table;
  return table;
}

std::string PermissionTable::check(std::string_view command, std::string_view window_label, bool local) const {
  // All three conditions must hold, and a non-local page is refused before the list is searched.
  // The window names contain no "*", so here glob_match amounts to an exact match of the label.
  bool granted = local && std::binary_search(allowed_.begin(), allowed_.end(), command) &&
                 std::any_of(std::begin(kWindows), std::end(kWindows),
                             [&](const char* w) { return glob_match(w, window_label); });
  if (granted) return {};
  return fmt::format("Command {} not allowed by ACL", command);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // For example, pattern "a*c" against "abxc": "a" matches, the star first matches nothing,
      // then "c" fails on "b". Backtracking moves mark to 2 and then 3, where "c" matches and the
      // match succeeds.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PermissionTable::url_allowed(std::string_view url) {
  for (const char* pat : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (glob_match(pat, url)) return true;
  return false;
}

bool PermissionTable::shell_open_allowed(std::string_view target) {
  static const std::regex re(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // The pattern needs at least one word character after the scheme plus at least one more
  // character, so "tel:1" fails while "tel:12" passes.
  return std::regex_search(target.begin(), target.end(), re);
}

}  // namespace stemcard
