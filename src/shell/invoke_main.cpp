// stemcard-invoke COMMAND [JSON-ARGS]: runs the start-up steps without a window, calls one
// command through the real dispatcher, prints the reply and the job's events as JSON lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands/command.h"
#include "commands/decode.h"
#include "lib/environment.h"
#include "lib/shutdown.h"
#include "lib/startup.h"
#include "shell/logic/headless_shell.h"
#include "util/panic.h"
#include "util/quit_signals.h"

using namespace stemcard;

namespace {
std::FILE* g_json_out = nullptr;  // the JSON lines' own descriptor

class RunnerReply : public ReplyHandle {
 public:
  explicit RunnerReply(HeadlessShell& shell) : shell_(shell) {}
  void reply(bool ok, std::string json_text) override {
    // Task commands answer from a worker; the reply line is written on the runner's thread.
    shell_.post_main([this, ok, text = std::move(json_text)] {
      bool job = ok && (command == "start_conversion" || command == "start_reverse_conversion");
      shell_.expect_job_events(job);
      shell_.print_reply(ok, text);
      exit_code = ok ? 0 : 1;
    });
  }
  std::string command;
  int exit_code = 0;

 private:
  HeadlessShell& shell_;
};
}  // namespace

int main(int argc, char** argv) {
  install_terminate_handler();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: stemcard-invoke COMMAND [JSON-ARGS]\n");
    return 2;
  }
  Json args = Json::object();
  if (argc == 3) {
    try {
      args = decode::parse_strict(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stemcard-invoke: JSON-ARGS is not valid JSON: %s\n", e.what());
      return 2;
    }
  }

  // Standard output carries only the JSON lines: they get a descriptor of their own, and
  // whatever else writes to standard output (a started program, a library) lands on
  // standard error.
  int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  g_json_out = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (!g_json_out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "stemcard-invoke: cannot set up standard output\n");
    return 2;
  }

  ignore_file_size_signal();
  // As the program does: a quit stops the job, waits for its clean-up, ends its children.
  watch_quit_signals([](int sig) {
    stop_jobs_before_exit();
    std::fflush(g_json_out);
    _exit(128 + sig);
  });

  HeadlessShell shell(g_json_out);
  StartupOptions options;
  options.windows = false;
  SetupResult setup = setup_app(shell, options);
  if (!setup.error.empty()) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error.c_str());
    std::fflush(stderr);
    _exit(1);
  }

  auto reply = std::make_shared<RunnerReply>(shell);
  reply->command = argv[1];
  CommandRequest req{argv[1], std::move(args), reply, "main"};
  if (!dispatch_command(std::move(req), &shell)) reply->reply(false, dump_json(Json(command_not_found_text(argv[1]))));
  shell.run_until_done();
  std::fflush(g_json_out);
  // Jobs may still hold threads; no static destructors under them.
  _exit(reply->exit_code);
}
