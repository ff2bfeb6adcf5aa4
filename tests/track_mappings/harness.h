#pragma once
// Shared by the store and settings tests: temp folders, commands through the real
// dispatcher with a fake shell, and the log lines they leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/command.h"
#include "lib/app_state.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/pipeline.h"
#include "util/json.h"

namespace stores_test {

namespace fs = std::filesystem;
using stemcard::Json;

struct TempDir : stemcard::testing::TempDir {
  TempDir() : stemcard::testing::TempDir("stores-test") {}
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

using stemcard::testing::FakeShell;

struct Reply : stemcard::ReplyHandle {
  bool done = false, ok = false;
  Json value;
  void reply(bool is_ok, std::string json_text) override {
    done = true;
    ok = is_ok;
    value = Json::parse(json_text);
  }
};

// The store key of the tests, set again for each test (another test may have changed it).
inline void use_test_store_key() {
  ::setenv("STEMCARD_STORE_PASSWORD", "stemcard-test-password", 1);
  ::setenv("STEMCARD_STORE_SALT", "stemcard-test-salt", 1);
}

// The one AppState of the test process, pointed at `config_dir`.
inline stemcard::AppState& use_config_dir(const fs::path& config_dir) {
  if (!stemcard::managed_state()) stemcard::manage_state(std::make_shared<stemcard::AppState>());
  auto s = stemcard::managed_state();
  s->config_dir = config_dir;
  return *s;
}

// Runs a main-thread command; {ok, value-or-error}.
inline std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
  static FakeShell shell;
  auto reply = std::make_shared<Reply>();
  stemcard::CommandRequest req{name, std::move(args), reply, "main"};
  EXPECT_TRUE(stemcard::dispatch_command(std::move(req), &shell)) << name;
  EXPECT_TRUE(reply->done) << name;
  return {reply->ok, reply->value};
}

// Runs a main-thread command that must fail; its error text (a non-text error as JSON).
inline std::string call_error(const std::string& name, Json args = Json::object()) {
  auto [ok, v] = call(name, std::move(args));
  EXPECT_FALSE(ok) << v;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The process-wide log pipeline at "debug", writing into its own temp folder.
class LogCapture {
 public:
  LogCapture() {
    static TempDir dir;  // removed at exit
    static stemcard::LogPipeline* pipeline = [] {
      // The process-wide pipeline stays installed for the whole run.
      auto* p = new stemcard::LogPipeline(stemcard::build_log_pipeline(dir.path(), nullptr));
      stemcard::set_process_pipeline(*p);
      return p;
    }();
    pipeline->filter->reload("debug");
    buffer_ = stemcard::process_pipeline_state()->buffer;
    start_ = buffer_->lines().size();
  }
  // Lines logged since this capture began.
  std::vector<std::string> lines() const {
    auto all = buffer_->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(start_, all.size())), all.end()};
  }

 private:
  std::shared_ptr<stemcard::TroubleshootBuffer> buffer_;
  std::size_t start_ = 0;
};

}  // namespace stores_test
