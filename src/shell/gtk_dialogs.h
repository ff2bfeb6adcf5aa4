#pragma once
// The native file and message dialogs behind "plugin:dialog|open", "|save" and "|message".
// Each answers the call's reply when the user closes the dialog.
#include "shell/gtk_builtins.h"

namespace stemcard {

void show_file_dialog(const BuiltinCall& call, bool save);
void show_message_dialog(const BuiltinCall& call);

}  // namespace stemcard
