#pragma once
// The process-wide log pipeline and one managed AppState, shared by the troubleshoot
// command tests of this executable (both can be installed only once per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/pipeline.h"

namespace stemcard::testing {

// The shared state, reset to a fresh configuration folder and mode off for each test.
class TroubleshootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static TempDir log_dir("stemcard-ts-log");
    static LogPipeline* pipeline = [] {
      auto* p = new LogPipeline(build_log_pipeline(log_dir.path(), nullptr));
      set_process_pipeline(*p);
      return p;
    }();
    static std::shared_ptr<AppState> state = [] {
      auto s = std::make_shared<AppState>();
      manage_state(s);
      return managed_state();
    }();
    state_ = state;
    pipeline_ = pipeline;
    // Another test of this executable may have registered its own record first.
    state_->troubleshoot_state = pipeline->state;
    state_->config_dir = config_.path();
    state_->troubleshoot_state.enabled->store(false);
    pipeline->filter->reload("warn");
  }
  void TearDown() override {
    state_->troubleshoot_state.enabled->store(false);
    pipeline_->filter->reload("warn");
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    auto [ok, text] = dispatch(shell_, name, args);
    return {ok, Json::parse(text)};
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << v.dump();
    return v;
  }
  std::vector<std::string> buffer() const { return state_->troubleshoot_state.buffer->lines(); }
  // Runs a command: the buffer's length before it, and the lines it added.
  std::pair<std::size_t, std::vector<std::string>> lines_added_by(const std::string& name, const Json& args) {
    std::size_t before = buffer().size();
    ok(name, args);
    std::vector<std::string> all = buffer();
    return {before, {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()}};
  }

  TempDir config_{"stemcard-ts-config"};
  FakeShell shell_;
  std::shared_ptr<AppState> state_;
  LogPipeline* pipeline_ = nullptr;
};

}  // namespace stemcard::testing
