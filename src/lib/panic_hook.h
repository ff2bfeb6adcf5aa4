#pragma once
// The process's handler of internal failures, installed by start-up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace stemcard {

// Counts the failure and logs "panic: {description}" at ERROR (target stemcard_lib);
// prints nothing. panic() aborts the process once it returns.
void panic_hook(const std::string& description);

}  // namespace stemcard
