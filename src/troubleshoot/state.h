#pragma once
#include <atomic>
#include <filesystem>
#include <memory>

namespace stemcard {

struct TroubleshootBuffer;  // troubleshoot/buffer.h
class LevelFilterSlot;      // troubleshoot/pipeline.h

// The troubleshoot part of AppState.
struct TroubleshootState {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
  // Refers to the pipeline's filter slot without owning it.
  std::weak_ptr<LevelFilterSlot> filter_reload;
  std::shared_ptr<TroubleshootBuffer> buffer;
  std::filesystem::path log_path;
};

}  // namespace stemcard
