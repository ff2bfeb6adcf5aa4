#pragma once
// The command channel between our pages and the back end, without GTK: message
// envelopes, the channel-key and origin check, routing to the permission table, the
// built-in commands and the program's dispatcher.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "shell/api.h"

namespace stemcard {

// 16 random bytes from the system's source, hex-encoded. Panics when the source fails.
std::string make_channel_key();

// Letters, digits, "-", "/", ":" and "_" only, not empty.
bool valid_event_name(std::string_view name);

// The envelope a page receives: {"ok":true,"value":…} / {"ok":false,"error":…}, written
// around already-serialised JSON.
std::string reply_envelope(bool ok, std::string_view json_text);

// Executes the shell's built-in commands ("plugin:GROUP|CMD") once the permission table
// has granted them. Answers through the reply exactly once.
class BuiltinCommands {
 public:
  virtual ~BuiltinCommands() = default;
  virtual void call(std::string_view command, const Json& args, std::string_view window_label,
                    std::shared_ptr<ReplyHandle> reply) = 0;
};

struct PageOrigin {
  std::string window_label;
  // The calling webview currently shows one of our pages on the app scheme.
  bool local = false;
};

// Makes the reply handle of one call from the page's call id ("" when the message
// carries none that is valid).
using PageReplyFactory = std::function<std::shared_ptr<ReplyHandle>(std::string call_id)>;

// A page's call id: 1 to 64 letters, digits, "-" and "_".
bool valid_call_id(std::string_view id);

// Handles one message posted by a page. body: {"key":…,"id":…,"cmd":…,"args":…} or
// {"key":…,"id":…,"cmd":…,"bytes":true}. Every path answers the reply exactly once.
void route_page_message(std::string_view body, std::string_view channel_key, const PageOrigin& origin,
                        ShellApi* shell, BuiltinCommands& builtins, const PageReplyFactory& make_reply);

// The script injected at document start into our pages; defines window.__STEMCARD__.
std::string page_script(std::string_view channel_key);
// The JavaScript the shell evaluates in a page to deliver one event.
std::string event_delivery_script(std::string_view channel_key, std::string_view event, std::string_view payload_json);
// The JavaScript the shell evaluates in the calling page to settle one call with its
// envelope (reply_envelope). Replies travel like events, never through a value of
// WebKit's own script context, so a call can be answered any time after it was made.
std::string reply_delivery_script(std::string_view channel_key, std::string_view call_id, std::string_view envelope);

}  // namespace stemcard
