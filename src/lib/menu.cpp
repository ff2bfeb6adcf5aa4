/*
 * Builds the native menu bar and routes the program's own menu items. Standard items carry only a
 * kind, while custom items carry an id. handle_menu_event matches that id to emit a front-end
 * event or open the troubleshoot window.
 */
#include "lib/menu.h"

#include "troubleshoot/window.h"

namespace stemcard {

MenuBar build_menu_bar() {
  using K = MenuItem::Kind;
  MenuItem about{K::Custom, "show_about", "About Stemcard"};
  MenuItem updates{K::Custom, "check_for_updates", "Check for Updates\u2026"};
  MenuItem troubleshoot{K::Custom, "show_troubleshoot", "Troubleshoot\u2026"};
  MenuBar bar;
  bar.submenus.push_back({"File", {{K::Quit, "", ""}}});
  bar.submenus.push_back({"Edit",
                          {{K::Undo, "", ""},
                           {K::Redo, "", ""},
                           {K::Separator, "", ""},
                           {K::Cut, "", ""},
                           {K::Copy, "", ""},
                           {K::Paste, "", ""},
                           {K::SelectAll, "", ""}}});
  bar.submenus.push_back({"Help", {about, updates, troubleshoot}});
  return bar;
}


void handle_menu_event(ShellApi& app, std::string_view item_id) {
  // Every item is ignored when no window is labelled main, as is any id not listed below.
  if (!app.has_window("main")) return;
  if (item_id == "show_about") {
    app.emit("show-about", nullptr);
  } else if (item_id == "check_for_updates") {
    app.emit("show-update-dialog", nullptr);
  } else if (item_id == "show_troubleshoot") {
    open_troubleshoot_window(app);
  }
}

}  // namespace stemcard
