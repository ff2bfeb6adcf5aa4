#include "lib/panic_hook.h"

#include <fmt/format.h>

#include "lib/log_pipeline.h"
#include "troubleshoot/log.h"
#include "util/panic.h"

namespace stemcard {
namespace {
// Set once at start-up and kept for the whole run (the hook holds its own reference).
std::atomic<std::shared_ptr<std::atomic<std::uint64_t>>*> g_panic_count{nullptr};
}  // namespace

void panic_hook(const std::string& description) {
  if (auto* count = g_panic_count.load()) (*count)->fetch_add(1, std::memory_order_seq_cst);
  // A failure while this thread holds the buffer's lock skips the buffer in the
  // sink instead of waiting for itself; one raised inside this hook aborts at once
  // (panic() does not re-enter the hook on the same thread).
  LOG_ERROR("stemcard_lib", fmt::format("panic: {}", description));
}

void install_panic_hook(std::shared_ptr<std::atomic<std::uint64_t>> panic_count) {
  auto* kept = new std::shared_ptr<std::atomic<std::uint64_t>>(std::move(panic_count));
  g_panic_count.store(kept);  // an earlier one stays allocated: a failing thread may still read it
  // The default handler (text on standard error) is dropped; uncaught exceptions
  // on any thread reach panic() through std::terminate.
  set_panic_hook(&panic_hook);
  install_terminate_handler();
}

}  // namespace stemcard
