#include "lib/log_pipeline.h"

namespace stemcard {

// Placeholder until the log pipeline lands: events stay dropped.
TroubleshootState install_log_pipeline(const std::filesystem::path& config_dir) {
  TroubleshootState s;
  s.log_path = config_dir / "troubleshoot.log";
  return s;
}

void install_panic_hook(std::shared_ptr<std::atomic<std::uint64_t>> panic_count) {}

}  // namespace stemcard
