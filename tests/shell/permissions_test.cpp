/*
 * Checks PermissionTable's command grants per window label and page locality, its two URL checks
 * for opening links, and the glob matcher. The grants come from one shared instance, and the size
 * of its allowed list is pinned.
 */
#include <gtest/gtest.h>

#include "shell/logic/permissions.h"

using namespace stemcard;

TEST(Permissions, TableChecks) {
  const auto& t = PermissionTable::instance();
  // Pins the number of allowed entries, so adding or dropping a permission shows up as a failure
  // here.
  EXPECT_EQ(t.allowed().size(), 95u);
  struct Case {
    const char* cmd;
    const char* window;
    bool local;
    bool granted;
  } cases[] = {
      {"plugin:window|title", "troubleshoot", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "mixer", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "troubleshoot", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:nosuchgroup|thing", "main", true, false},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:window|title", "automation-1", true, false},  // unknown window label
      {"plugin:window|title", "main", false, false},         // remote page
      {"plugin:window|title", "mai*", true, false},          // a label is not a pattern
  };
  for (const auto& c : cases) {
    // An empty string means granted; a refusal carries the same text the IPC reply uses.
    std::string r = t.check(c.cmd, c.window, c.local);
    if (c.granted)
      EXPECT_EQ(r, "") << c.cmd << " " << c.window;
    else
      EXPECT_EQ(r, std::string("Command ") + c.cmd + " not allowed by ACL") << c.window;
  }
}

TEST(Permissions, UrlScopes) {
  struct Case {
    const char* url;
    bool url_ok;
    bool shell_ok;
  } cases[] = {
      {"https://stemcard.app/releases", true, true},
      {"http://example.com", true, true},
      {"mailto:support@stemcard.app", true, true},
      {"tel:+4912345", true, false},  // "+" is not a word character
      {"tel:012345", true, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https://", true, false},
      {"ftp://host/x", false, false},
      {"/home/user/file", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionTable::url_allowed(c.url), c.url_ok) << c.url;
    EXPECT_EQ(PermissionTable::shell_open_allowed(c.url), c.shell_ok) << c.url;
  }
}

TEST(Permissions, Glob) {
  // Without a star the match covers the whole string, so main does not match mainx.
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("*", ""));
  // a*c fails on abcd because the pattern must reach the end of the string, and the trailing d is
  // left over.
  EXPECT_FALSE(glob_match("a*c", "abcd"));
}
