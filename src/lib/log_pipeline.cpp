#include "lib/log_pipeline.h"

#include <cstdlib>

#include "troubleshoot/pipeline.h"

namespace stemcard {

TroubleshootState install_log_pipeline(const std::filesystem::path& config_dir) {
  // Installed once per process; a second call hands back the first pipeline.
  if (auto existing = process_pipeline_state()) return *existing;
  LogPipeline pipeline = build_log_pipeline(config_dir, std::getenv("STEMCARD_TROUBLESHOOT_BUFFER_CAP"));
  if (!set_process_pipeline(pipeline)) return *process_pipeline_state();
  return pipeline.state;
}

}  // namespace stemcard
