#pragma once
// Start-up's log pipeline and panic hook.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "troubleshoot/state.h"

namespace stemcard {

TroubleshootState install_log_pipeline(const std::filesystem::path& config_dir);
void install_panic_hook(std::shared_ptr<std::atomic<std::uint64_t>> panic_count);

}  // namespace stemcard
