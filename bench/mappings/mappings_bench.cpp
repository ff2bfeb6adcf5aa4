// get_track_mappings with 100 stored mappings.
//   bench_mappings [PATH-TO-stemcard-invoke] [RUNS]
// 1. The headless runner, one process per call: start-up, key derivation (100,000 PBKDF2
//    rounds, once per process), store read and reply.
// 2. The key derivation alone, then the command through the dispatcher in this process with
//    the key kept in memory: the cost of every call after the first in the program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "build_config.h"
#include "../support/commands.h"
#include "lib/app_state.h"
#include "track_mappings/store.h"

// Passed to posix_spawn so the runner inherits this process's environment, including the
// XDG_CONFIG_HOME, HOME and TMPDIR that main points at the scratch folder.
extern char** environ;

using namespace stemcard;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the timings by value, so sorting leaves the caller's vector alone. The median is the
// element at size/2 after sorting: with 20 runs that is index 10, the upper of the two middle
// values.
void print_stats(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  std::printf("%-44s runs %4zu  median %8.3f ms  mean %8.3f ms  min %8.3f ms  max %8.3f ms\n", label, v.size(),
              v[v.size() / 2], mean, v.front(), v.back());
}

// Writes 100 mappings named Show 099 down to Show 000. A slot is left unset when (s + i) % 5 == 0,
// so about one slot in five is empty and the gaps shift by one per mapping; the last argument
// alternates true and false with i.
void fill_store(const fs::path& config_dir) {
  StoredData data;
  for (int i = 0; i < 100; ++i) {
    TrackList list(kTrackSlots);
    for (std::size_t s = 0; s < kTrackSlots; ++s)
      if ((s + static_cast<std::size_t>(i)) % 5 != 0) list[s] = fmt::format("Track {} of show {}", s + 1, i);
    TrackMapping m = new_track_mapping(fmt::format("Show {:03}", 99 - i), list, i % 2 == 0);
    data.mappings[m.id] = m;
    data.mixer_settings[m.id]["Track 1 of show"] = TrackMixerSettings{-3.5, 0.25, false, true};
  }
  // The selection is the first key in the map's order; the map is not empty here, since 100
  // entries were just added.
  data.selected_id = data.mappings.begin()->first;
  save_store(MappingStore(config_dir), data);
}

// Starts one runner process with the argument get_track_mappings, with stdin and stdout on
// /dev/null and stderr inherited, and returns its exit status. It returns -1 when the spawn fails
// or the child did not exit normally.
int run_runner(const std::string& runner) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args{runner, "get_track_mappings"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, runner.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string runner = argc > 1 ? argv[1] : std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke";
  // A count that atoi cannot read gives 0, which max raises to 1.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  char tmpl[] = "/tmp/stemcard-bench-mappings-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  // The runner resolves its configuration folder from these; the scratch sweep reads TMPDIR.
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  fs::path config_dir = root / build::kAppId;
  fill_store(config_dir);
  std::printf("store: 100 mappings, %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(config_dir / kStoreFileName)));

  // Without an executable runner only the per-process figure is skipped; the in-process part below
  // still runs.
  if (access(runner.c_str(), X_OK) == 0) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto a = Clock::now();
      int rc = run_runner(runner);
      t.push_back(ms(Clock::now() - a));
      // The failing run's time is already in t before the loop stops.
      if (rc != 0) {
        std::fprintf(stderr, "runner failed (exit %d)\n", rc);
        break;
      }
    }
    print_stats("stemcard-invoke get_track_mappings (process)", t);
  } else {
    std::printf("runner %s not found: per-process figure skipped\n", runner.c_str());
  }

  auto state = std::make_shared<AppState>();
  state->config_dir = config_dir;
  manage_state(state);
  // With NullShell, work posted to the main thread runs inline, so the reply is filled in by the
  // time run_command returns.
  bench::NullShell shell;
  auto call = [&] {
    auto reply = bench::run_command(shell, "get_track_mappings");
    if (!reply->ok) std::fprintf(stderr, "command failed\n");
    return reply->text.size();
  };
  // What the first call of a process pays on top (here the fill step has paid it already).
  auto k = Clock::now();
  derive_store_key(build::kStorePassword, build::kStoreSalt);
  std::printf("%-44s %8.3f ms\n", "key derivation (once per process)", ms(Clock::now() - k));
  auto a = Clock::now();
  std::size_t bytes = call();
  std::printf("%-44s %8.3f ms  (%zu reply bytes)\n", "first call in process (key kept)", ms(Clock::now() - a), bytes);
  std::vector<double> t;
  // Ten calls per process run, and at least 100: the default of 20 runs gives 200.
  for (int i = 0; i < std::max(runs * 10, 100); ++i) {
    auto b = Clock::now();
    call();
    t.push_back(ms(Clock::now() - b));
  }
  print_stats("get_track_mappings after the first (in process)", t);
  std::printf("goal: < 5 ms per call after the first\n");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
