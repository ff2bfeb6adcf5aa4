/*
 * Runs each task on a new detached thread inside run_guarded; spawn_blocking just forwards to
 * spawn.
 */
#include "util/runtime.h"

#include <thread>

#include "util/panic.h"

namespace stemcard::runtime {

void spawn(std::function<void()> task) {
  std::thread([t = std::move(task)]() mutable { run_guarded(t); }).detach();
}

void spawn_blocking(std::function<void()> task) { spawn(std::move(task)); }

}  // namespace stemcard::runtime
