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

#include "../support/commands.h"
#include "commands/registry.h"
#include "lib/app_state.h"

using namespace stemcard;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh config folder named by the process id is set up, the app state is registered and all
// commands are registered. Then each file is previewed RUNS times through run_command, each call
// timed on its own, and the config folder is deleted at the end.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_import FOLDER [RUNS]\n");
    return 2;
  }
  fs::path folder = argv[1];
  // A RUNS that is not a number gives 0 runs; the file then has no times and is skipped at the
  // empty check.
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  fs::path config = fs::temp_directory_path() / fmt::format("stemcard-bench-import-{}", ::getpid());
  fs::create_directories(config);
  auto state = std::make_shared<AppState>();
  state->config_dir = config;
  manage_state(state);
  register_all_commands();
  bench::NullShell shell;
  int status = 0;
  for (const char* name : {"bench.csv", "bench.xlsx", "bench.xls"}) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      Json args{{"path", (folder / name).string()}};
      auto t0 = Clock::now();
      auto reply = bench::run_command(shell, "preview_import_file", std::move(args));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The first failed reply stops the runs for that file and sets the exit status to 1. The
      // times taken so far, including the failed run, are still printed.
      if (!reply->ok) {
        std::fprintf(stderr, "%s: %s\n", name, reply->text.c_str());
        status = 1;
        break;
      }
    }
    // The median is ms[size / 2], the upper of the two middle values for an even count: with 50
    // runs it is index 25.
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) continue;
    fmt::print("{:<11} runs {:3}  median {:7.2f} ms  mean {:7.2f} ms  max {:7.2f} ms\n", name, ms.size(),
               ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()),
               ms.back());
  }
  fs::remove_all(config);
  return status;
}
