/*
 * Formats an internal failure with its source location, hands it to the process-wide hook or to
 * stderr, then aborts. The terminate handler rethrows the current exception only to read its
 * what() text, and feeds that text into the same path.
 */
#include "util/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace stemcard {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
thread_local bool t_in_panic = false;
}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

[[noreturn]] void panic(std::string_view message, std::source_location where) {
  // A failure inside the hook itself must not recurse.
  if (!t_in_panic) {
    t_in_panic = true;
    std::string desc = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
    if (!message.empty()) {
      desc += ":\n";
      desc += message;
    }
    if (PanicHook hook = g_hook.load()) {
      hook(desc);
    } else {
      std::fprintf(stderr, "%s\n", desc.c_str());
    }
  }
  // A nested panic on the same thread, such as one raised inside the hook, skips the formatting
  // and aborts here at once.
  std::abort();
}

void install_terminate_handler() {
  std::set_terminate([] {
    std::string what = "uncaught exception";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    panic(what);
  });
}

}  // namespace stemcard
