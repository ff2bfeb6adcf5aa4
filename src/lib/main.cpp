// The program's entry: environment, application description, window shell.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/app_context.h"
#include "lib/environment.h"
#include "lib/menu.h"
#include "lib/shutdown.h"
#include "lib/startup.h"
#include "shell/gtk_shell.h"
#include "util/panic.h"
#include "util/quit_signals.h"

#if defined(STEMCARD_AUTOMATION) || defined(STEMCARD_BENCH)
#include <fstream>
#include <sstream>

#include "update_checker/client.h"
#endif

using namespace stemcard;

namespace {
// The description is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<AppContext> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        run_guarded([&] { static_cast<Job*>(p)->result = build_app_context(embedded_assets()); });
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}
}  // namespace

int main(int argc, char** argv) {
  install_terminate_handler();
  prepare_environment();
  ignore_file_size_signal();

  ShellHooks hooks;
  hooks.setup = [](ShellApi& app) { return setup_app(app).error; };
  hooks.menu_event = [](ShellApi& app, std::string_view id) { handle_menu_event(app, id); };
#ifdef STEMCARD_AUTOMATION
  // Test build only: WebKitWebDriver starts us with --automation.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) hooks.automation = true;
  if (const char* delay = std::getenv("STEMCARD_TEST_REPLY_DELAY_MS"))
    hooks.reply_delay_ms = static_cast<unsigned>(std::strtoul(delay, nullptr, 10));
#endif
#ifdef STEMCARD_BENCH
  hooks.exit_after_first_reply = true;
#endif
#if defined(STEMCARD_AUTOMATION) || defined(STEMCARD_BENCH)
  // Test builds only: the update check goes to a loopback server with its CA when the
  // test names one, and otherwise to a loopback port where nothing listens, so no test
  // ever reaches out beyond this machine.
  {
    const char* url = std::getenv("STEMCARD_TEST_UPDATE_URL");
    std::string ca(update::embedded_root_certificates());
    if (const char* ca_file = std::getenv("STEMCARD_TEST_UPDATE_CA")) {
      std::ifstream in(ca_file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      ca = ss.str();
    }
    update::install_update_client_for_testing(
        update::UpdateClient::for_testing(url && *url ? url : "https://127.0.0.1:9", std::move(ca)));
  }
#endif

  static const AppContext context = build_context_on_large_stack();
  int code = run_shell(context, std::move(hooks));
  stop_jobs_before_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors under job threads that outlived the grace period.
  _exit(code);
}
