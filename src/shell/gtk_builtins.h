#pragma once
// The shell's built-in page commands ("plugin:GROUP|CMD"), run once the permission table
// has granted them. GTK layer; main thread only.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "lib/app_context.h"
#include "util/json.h"

namespace stemcard {

struct BuiltinCall {
  std::string_view command;
  const Json& args;
  GtkWindow* window;  // the calling page's window; null when it is gone
  const AppContext& app;
  std::shared_ptr<ReplyHandle> reply;

  void ok(const Json& value) const { reply->reply(true, dump_json(value)); }
  void fail(const std::string& text) const { reply->reply(false, dump_json(Json(text))); }
};

// A text or flag argument; absent or of another type reads as empty / false.
std::string arg_text(const Json& args, const char* key);
bool arg_flag(const Json& args, const char* key);

// Web and mail links and permitted paths: the desktop's handler, started with an argument
// list and reaped. "" or the failure text.
std::string open_with_desktop(const std::string& target);

// Runs the command and answers the reply exactly once.
void run_builtin(const BuiltinCall& call);

}  // namespace stemcard
