// Everything here installs the process-wide pipeline, so it runs in forked
// children (death tests); the parent only inspects the log file afterwards.
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "lib/log_pipeline.h"
#include "lib/panic_hook.h"
#include "temp_dir.h"
#include "troubleshoot/buffer.h"
#include "troubleshoot/log.h"
#include "troubleshoot/pipeline.h"
#include "util/panic.h"

namespace stemcard {
namespace {

using testing::read_file;
using testing::TempDir;

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Child side: a failed check prints its reason (shown by the parent) and exits 1.
#define CHILD_EXPECT(cond, what)                        \
  do {                                                  \
    if (!(cond)) {                                      \
      std::fprintf(stderr, "check failed: %s\n", what); \
      std::fflush(stderr);                              \
      std::_Exit(1);                                    \
    }                                                   \
  } while (0)

struct Failure {
  const char* name;
  std::function<void(const TroubleshootState&)> raise;  // on a worker thread
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }
void throw_from_noexcept() noexcept { throw_boom(); }

class PanicOnWorker : public ::testing::TestWithParam<Failure> {};

TEST_P(PanicOnWorker, IsCountedLoggedAndAbortsSilently) {
  TempDir dir;
  auto child = [&] {
    alarm(10);  // a deadlock shows up as SIGALRM instead of a hang
    TroubleshootState state = install_log_pipeline(dir.path);
    install_panic_hook(std::make_shared<std::atomic<std::uint64_t>>(0));
    std::thread worker([&] { GetParam().raise(state); });
    worker.join();
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGABRT), "^$");

  auto lines = split_lines(read_file(dir.path / "troubleshoot.log"));
  ASSERT_EQ(lines.size(), 2u) << read_file(dir.path / "troubleshoot.log");
  EXPECT_EQ(lines[0].rfind("[ERROR] stemcard_lib panic: panicked at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), ':') << lines[0];
  // The location is relative to the source root: no build-machine path in the log.
  std::string where = lines[0].substr(std::string("[ERROR] stemcard_lib panic: panicked at ").size());
  EXPECT_TRUE(where.rfind("src/", 0) == 0 || where.rfind("tests/", 0) == 0) << where;
  EXPECT_EQ(lines[0].find(STEMCARD_SOURCE_DIR), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "boom");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PanicOnWorker,
    ::testing::Values(
        Failure{"explicit_panic", [](const TroubleshootState&) { panic("boom"); }},
        Failure{"uncaught_exception", [](const TroubleshootState&) { throw std::runtime_error("boom"); }},
        Failure{"guarded_thread_entry",
                [](const TroubleshootState&) { run_guarded([] { throw std::runtime_error("boom"); }); }},
        Failure{"noexcept_violation", [](const TroubleshootState&) { throw_from_noexcept(); }},
        // A failure while this thread holds the buffer's lock must not wait for it.
        Failure{"under_buffer_lock",
                [](const TroubleshootState& s) {
                  s.buffer->with_lines([](const TroubleshootBuffer::View&) { panic("boom"); });
                }}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(PanicHook, CountsAndBuffersEachFailure) {
  TempDir dir;
  auto child = [&] {
    TroubleshootState state = install_log_pipeline(dir.path);
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    install_panic_hook(count);
    panic_hook("panicked at a.cpp:1:2:\nfirst");
    panic_hook("panicked at b.cpp:3:4");
    CHILD_EXPECT(count->load() == 2, "panic_count is 2");
    auto lines = state.buffer->lines();
    CHILD_EXPECT(lines.size() == 3, "three buffer entries");
    CHILD_EXPECT(lines[0] == "[ERROR] stemcard_lib panic: panicked at a.cpp:1:2:", "first line");
    CHILD_EXPECT(lines[1] == "first", "message line");
    CHILD_EXPECT(lines[2] == "[ERROR] stemcard_lib panic: panicked at b.cpp:3:4", "no-message form");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

TEST(ProcessPipeline, InstallLogsNothingAndMacrosReachBothSinks) {
  TempDir dir;
  auto child = [&] {
    TroubleshootState state = install_log_pipeline(dir.path);
    CHILD_EXPECT(read_file(state.log_path).empty(), "set-up logs nothing");
    CHILD_EXPECT(state.buffer->len() == 0, "buffer empty after set-up");
    CHILD_EXPECT(state.log_path == dir.path / "troubleshoot.log", "log_path");
    // A second installation keeps the first pipeline.
    TempDir other;
    CHILD_EXPECT(install_log_pipeline(other.path).buffer == state.buffer, "installed once");

    int evaluated = 0;
    auto arg = [&] {
      ++evaluated;
      return std::string("x");
    };
    LOG_INFO("t", arg(), log::text("f", arg()));
    LOG_DEBUG("t", arg());
    CHILD_EXPECT(evaluated == 0, "filtered events evaluate nothing");
    LOG_WARN("staging", "Failed to remove /home/alex/x/ (non-fatal)", log::num("n", 3));
    log::emit_no_message(log::Level::Error, "ui::action", {log::text("action", "stop")});
    CHILD_EXPECT(reload_filter(state.filter_reload, "debug"), "reload");
    LOG_INFO("t", "now visible");
    LOG_TRACE("t", arg());
    CHILD_EXPECT(evaluated == 0, "trace never passes");
    auto lines = state.buffer->lines();
    CHILD_EXPECT(lines.size() == 3, "three lines");
    CHILD_EXPECT(lines[0] == "[WARN] staging Failed to remove /home/alex/x/ (non-fatal) n=3", "warn line");
    CHILD_EXPECT(read_file(state.log_path) ==
                     "[WARN] staging Failed to remove ~/x/ (non-fatal) n=3\n"
                     "[ERROR] ui::action  action=\"stop\"\n"
                     "[INFO] t now visible\n",
                 "file content");
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

Json call_log_frontend(const CommandTable& t, const Json& args) {
  const Command* c = t.find("troubleshoot_log_frontend");
  CHILD_EXPECT(c != nullptr, "command registered");
  CHILD_EXPECT(c->mode == RunMode::Main, "runs on the main thread");
  CommandRequest req{"troubleshoot_log_frontend", args, nullptr, "main"};
  Args a(req, nullptr);
  return c->handler(a);
}

TEST(FrontendLogCommand, LevelsAndTargets) {
  TempDir dir;
  auto child = [&] {
    TroubleshootState state = install_log_pipeline(dir.path);
    CommandTable t;
    register_troubleshoot_commands(t);
    struct Case {
      const char* level;
      const char* target;
      const char* want;  // nullptr: dropped while the filter is "warn"
    };
    const Case cases[] = {
        {"warn", "frontend::ui", "[WARN] frontend::ui m"},
        {"error", "frontend::ipc", "[ERROR] frontend::ipc m"},
        {"error", "frontend::onerror", "[ERROR] frontend::onerror m"},
        {"error", "frontend::unhandledrejection", "[ERROR] frontend::unhandledrejection m"},
        {"warn", "frontend::UI", "[WARN] frontend::other m"},
        {"warn", "", "[WARN] frontend::other m"},
        {"warn", "stemcard_lib", "[WARN] frontend::other m"},
        {"info", "frontend::ui", nullptr},
        {"WARN", "frontend::ui", nullptr},
        {"debug", "frontend::ui", nullptr},
        {"", "frontend::ui", nullptr},
    };
    for (const Case& c : cases) {
      std::size_t before = state.buffer->len();
      Json r = call_log_frontend(t, Json{{"level", c.level}, {"target", c.target}, {"message", "m"}});
      CHILD_EXPECT(r.is_null(), "answers null");
      if (c.want) {
        CHILD_EXPECT(state.buffer->len() == before + 1 && state.buffer->lines().back() == c.want, c.want);
      } else {
        CHILD_EXPECT(state.buffer->len() == before, "INFO dropped while warn");
      }
    }
    // With troubleshoot mode's filter the INFO lines appear.
    CHILD_EXPECT(reload_filter(state.filter_reload, "debug"), "reload");
    for (const char* level : {"info", "WARN", "debug", ""}) {
      call_log_frontend(t, Json{{"level", level}, {"target", "frontend::ui"}, {"message", "x\ny"}});
      auto lines = state.buffer->lines();
      CHILD_EXPECT(lines[lines.size() - 2] == "[INFO] frontend::ui x" && lines.back() == "y", level);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace stemcard
