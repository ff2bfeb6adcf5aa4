#pragma once
#include <functional>

namespace stemcard::runtime {

// The asynchronous run time: detached tasks on their own threads. Every task
// body runs guarded, so an escaping exception becomes a panic.
void spawn(std::function<void()> task);
// Blocking file work of task commands; same model, kept apart for clarity.
void spawn_blocking(std::function<void()> task);

}  // namespace stemcard::runtime
