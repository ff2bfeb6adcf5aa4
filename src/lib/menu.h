#pragma once
// The native menu bar and the program's own menu items.
#include <string_view>

#include "shell/api.h"

namespace stemcard {

// File (Quit), Edit (Undo, Redo, separator, Cut, Copy, Paste, Select All),
// Help (About Stemcard, Check for Updates…, Troubleshoot…).
MenuBar build_menu_bar();

// Called by the shell on the main thread for a chosen item of the program's own.
void handle_menu_event(ShellApi& app, std::string_view item_id);

}  // namespace stemcard
