/*
 * Turns an incoming command request into a call of a registered handler and exactly one reply.
 * dispatch_command fills the table once, finds the command by name, and runs it either on the
 * calling thread (RunMode::Main) or on a task from runtime::spawn. run_command wraps the request
 * in Args, calls the handler, and turns its result or any thrown error into JSON text plus a
 * success flag sent through req.reply. Args reads keyed values from the request's JSON object and
 * rethrows decoding failures as ArgError naming the key and command. The shared AppState is stored
 * once by manage_state and read under g_state_mutex.
 */
#include <mutex>

#include <fmt/format.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "troubleshoot/log.h"
#include "util/runtime.h"

namespace stemcard {

Args::Args(const CommandRequest& req, ShellApi* shell) : req_(req), shell_(shell) {}

// A null args means the call carried a bytes payload. Args that are not an object, or lack the
// key, both get the missing-key error.
const Json& Args::require(std::string_view key) const {
  if (!req_.args) {
    throw ArgError(fmt::format(
        "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
        key, req_.name, req_.name, key));
  }
  const Json& a = *req_.args;
  if (a.is_object()) {
    auto it = a.find(std::string(key));
    if (it != a.end()) return *it;
  }
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                             req_.name, req_.name, key));
}

void Args::fail_decode(std::string_view key, const std::string& reason) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, req_.name, reason));
}

// Returns whatever the decoder returns. fail_decode always throws, so a DecodeError never lets
// control fall off the end.
template <class F>
auto Args::decoded(std::string_view key, F&& f) const {
  const Json& v = require(key);
  try {
    return f(v);
  } catch (const decode::DecodeError& e) {
    fail_decode(key, e.what());
  }
}

std::string Args::text(std::string_view key) const { return decoded(key, decode::string); }
bool Args::flag(std::string_view key) const { return decoded(key, decode::boolean); }
std::uint64_t Args::count(std::string_view key) const { return decoded(key, decode::usize); }
std::uint32_t Args::count32(std::string_view key) const { return decoded(key, decode::u32); }
double Args::number(std::string_view key) const { return decoded(key, decode::f64); }
float Args::short_number(std::string_view key) const { return decoded(key, decode::f32); }
std::vector<std::string> Args::text_list(std::string_view key) const { return decoded(key, decode::string_list); }

// Unlike require, a missing key or non-object args is not an error here: decode::optional_string
// receives nullptr. Only a bytes body fails, through require, so the dereference below runs only
// when args exist.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  if (!req_.args) {
    // A bytes body fails every keyed parameter, optional ones included.
    require(key);
  }
  const Json& a = *req_.args;
  const Json* v = nullptr;
  if (a.is_object()) {
    auto it = a.find(std::string(key));
    if (it != a.end()) v = &*it;
  }
  try {
    return decode::optional_string(v);
  } catch (const decode::DecodeError& e) {
    fail_decode(key, e.what());
  }
}

// manage_state never replaces a stored state, so this reference stays tied to the one object
// g_state holds.
AppState& Args::state() const {
  auto s = managed_state();
  if (!s) {
    throw ArgError(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        req_.name));
  }
  return *s;
}

ShellApi& Args::app() const { return *shell_; }

// Commands are bucketed by name length, so find compares only names of equal length. Over-long
// names are refused here. Duplicates are not checked, and find returns the first one added.
void CommandTable::add(std::string name, RunMode mode, Handler handler) {
  std::size_t len = name.size();
  if (len > kMaxLen) throw std::logic_error("command name too long: " + name);
  by_len_[len].push_back(std::make_shared<Command>(Command{std::move(name), mode, std::move(handler)}));
}

// An over-long name returns null before the bucket is indexed.
const Command* CommandTable::find(std::string_view name) const {
  if (name.size() > kMaxLen) return nullptr;
  for (const auto& c : by_len_[name.size()])
    if (c->name == name) return c.get();
  return nullptr;
}

CommandTable& command_table() {
  static CommandTable table;
  return table;
}

namespace {
std::mutex g_state_mutex;
std::shared_ptr<AppState> g_state;

// Every outcome, handler success or any caught exception, ends in exactly one req.reply call. A
// CommandErrorValue sends its JSON value as given, while the other errors send their message as a
// JSON string.
void run_command(const Command& cmd, const CommandRequest& req, ShellApi* shell) {
  bool ok = true;
  std::string out;
  try {
    Args args(req, shell);
    Json result = cmd.handler(args);
    out = dump_json(result);
  } catch (const Args::ArgError& e) {
    ok = false;
    out = dump_json(Json(e.what()));
  } catch (const CommandError& e) {
    ok = false;
    out = dump_json(Json(e.what()));
  } catch (const CommandErrorValue& e) {
    ok = false;
    out = dump_json(e.value);
  } catch (const std::exception& e) {
    // A handler bug must not take the program (and a running job) down; the page still
    // gets its one reply.
    LOG_ERROR("stemcard_lib", fmt::format("command {} failed unexpectedly: {}", req.name, e.what()));
    ok = false;
    out = dump_json(Json(e.what()));
  }
  req.reply->reply(ok, std::move(out));
}
}  // namespace

// The first state wins, and later calls are ignored.
void manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(g_state_mutex);
  if (!g_state) g_state = std::move(state);
}

std::shared_ptr<AppState> managed_state() {
  std::lock_guard lock(g_state_mutex);
  return g_state;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// A false return means no command has this name and no reply was sent. For Task mode the request
// is moved into the task. cmd stays valid there because each Command lives in its own shared_ptr
// inside the static table.
bool dispatch_command(CommandRequest req, ShellApi* shell) {
  register_all_commands();
  const Command* cmd = command_table().find(req.name);
  if (!cmd) return false;
  if (cmd->mode == RunMode::Main) {
    run_command(*cmd, req, shell);
  } else {
    runtime::spawn([cmd, req = std::move(req), shell] { run_command(*cmd, req, shell); });
  }
  return true;
}

}  // namespace stemcard
