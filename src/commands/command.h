#pragma once
// Command protocol: a name, one JSON object of named arguments, exactly one reply.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/decode.h"
#include "util/json.h"

namespace stemcard {

struct AppState;
class ShellApi;

// Answered exactly once, from any thread; the shell marshals it to the page.
class ReplyHandle {
 public:
  virtual ~ReplyHandle() = default;
  // ok: json_text is the value; !ok: json_text is the failure value (a JSON string for
  // message texts).
  virtual void reply(bool ok, std::string json_text) = 0;
};

struct CommandRequest {
  std::string name;
  // nullopt: the page sent a raw byte body instead of JSON.
  std::optional<Json> args;
  std::shared_ptr<ReplyHandle> reply;
  std::string window_label;
};

// A handler's own failure: its message text is answered unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A handler failure answered with a JSON value (send_logs' record).
struct CommandErrorValue : std::runtime_error {
  explicit CommandErrorValue(Json v) : std::runtime_error("command failed"), value(std::move(v)) {}
  Json value;
};

// Produces a command's parameters in the handler's order. The first failure throws
// ArgError with the command layer's full text; the handler then never runs.
class Args {
 public:
  struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  Args(const CommandRequest& req, ShellApi* shell);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint64_t count(std::string_view key) const;
  std::uint32_t count32(std::string_view key) const;
  double number(std::string_view key) const;
  float short_number(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  // Any other kind: decode(value) may throw decode::DecodeError with the reader's message.
  template <class F>
  auto record(std::string_view key, F&& decode) const -> decltype(decode(std::declval<const Json&>())) {
    const Json& v = require(key);
    try {
      return decode(v);
    } catch (const decode::DecodeError& e) {
      fail_decode(key, e.what());
    }
  }
  // The shared AppState; fails while none is registered.
  AppState& state() const;
  // The shell's application handle; never fails.
  ShellApi& app() const;

  const std::string& command() const { return req_.name; }

 private:
  const Json& require(std::string_view key) const;
  [[noreturn]] void fail_decode(std::string_view key, const std::string& reason) const;
  template <class F>
  auto decoded(std::string_view key, F&& f) const;

  const CommandRequest& req_;
  ShellApi* shell_;
};

enum class RunMode { Main, Task };

using Handler = std::function<Json(Args&)>;

struct Command {
  std::string name;
  RunMode mode;
  Handler handler;
};

// The table of every command, grouped by name length for a cheap lookup.
class CommandTable {
 public:
  void add(std::string name, RunMode mode, Handler handler);
  const Command* find(std::string_view name) const;

 private:
  static constexpr std::size_t kMaxLen = 64;
  std::array<std::vector<std::shared_ptr<Command>>, kMaxLen + 1> by_len_;
};

// The process-wide table, filled once by every subsystem's register function.
CommandTable& command_table();

// The shell's store of the shared record (one per process).
void manage_state(std::shared_ptr<AppState> state);
std::shared_ptr<AppState> managed_state();

// True when the name belongs to a command, which then owns the reply and answers it
// (now, or later from a task). False leaves the request to the shell.
bool dispatch_command(CommandRequest req, ShellApi* shell);

// The shell's reply for an unknown command.
std::string command_not_found_text(std::string_view name);

}  // namespace stemcard
