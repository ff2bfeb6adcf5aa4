#pragma once
#include <source_location>
#include <string>
#include <string_view>

namespace stemcard {

// The one path for internal failures: counted, logged by the installed hook,
// then the process aborts. Before a hook is installed the text goes to stderr.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installed once by start-up. Receives the full description
// ("panicked at file:line:col:\nmessage"). The process aborts after it returns.
using PanicHook = void (*)(const std::string& description);
void set_panic_hook(PanicHook hook);

// Routes uncaught exceptions (std::terminate) to panic().
void install_terminate_handler();

// Runs fn and turns any escaping exception into a panic; every thread entry uses it.
template <class F>
void run_guarded(F&& fn) noexcept;

}  // namespace stemcard

#include <exception>

namespace stemcard {
template <class F>
void run_guarded(F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}
}  // namespace stemcard
