#pragma once
// Which of the shell's built-in commands ("plugin:GROUP|CMD") a window's pages may call.
// The program's own commands are not subject to this table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard {

class PermissionTable {
 public:
  // The fixed table: every granted name for the windows main, mixer and troubleshoot, for
  // pages of our own origin only.
  static const PermissionTable& instance();

  // "" when the call may go on, else "Command {} not allowed by ACL".
  // local: the page is served from our app scheme.
  std::string check(std::string_view command, std::string_view window_label, bool local) const;

  const std::vector<std::string>& allowed() const { return allowed_; }

  // The URL-opening group's global scope: mailto:*, tel:*, http://*, https://*.
  static bool url_allowed(std::string_view url);
  // The shell group's open: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
  static bool shell_open_allowed(std::string_view target);

 private:
  PermissionTable();
  std::vector<std::string> allowed_;  // sorted
};

inline bool is_builtin_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

// Glob match where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace stemcard
