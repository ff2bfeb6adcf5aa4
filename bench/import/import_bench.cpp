// preview_import_file on a 100-column x 33-row file in each format, through the real
// dispatcher (read, parse, judge against an empty store, keep the session, answer).
//   bench_import FOLDER [RUNS]   (FOLDER holds bench.csv, bench.xlsx, bench.xls from
//                                 make_bench_files.py)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "shell/api.h"

using namespace stemcard;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct NullShell : ShellApi {
  bool emit(std::string_view, const Json&) override { return true; }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {std::nullopt, "none"}; }
  bool has_window(std::string_view) override { return false; }
};

struct Reply : ReplyHandle {
  bool ok = false;
  std::string text;
  void reply(bool is_ok, std::string json_text) override {
    ok = is_ok;
    text = std::move(json_text);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_import FOLDER [RUNS]\n");
    return 2;
  }
  fs::path folder = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  fs::path config = fs::temp_directory_path() / fmt::format("stemcard-bench-import-{}", ::getpid());
  fs::create_directories(config);
  auto state = std::make_shared<AppState>();
  state->config_dir = config;
  manage_state(state);
  register_all_commands();
  NullShell shell;
  int status = 0;
  for (const char* name : {"bench.csv", "bench.xlsx", "bench.xls"}) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      auto reply = std::make_shared<Reply>();
      CommandRequest req{"preview_import_file", Json{{"path", (folder / name).string()}}, reply, "main"};
      auto t0 = Clock::now();
      dispatch_command(std::move(req), &shell);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!reply->ok) {
        std::fprintf(stderr, "%s: %s\n", name, reply->text.c_str());
        status = 1;
        break;
      }
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) continue;
    fmt::print("{:<11} runs {:3}  median {:7.2f} ms  mean {:7.2f} ms  max {:7.2f} ms\n", name, ms.size(),
               ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()),
               ms.back());
  }
  fs::remove_all(config);
  return status;
}
