#pragma once
// The forward conversion job: a card folder becomes one mono WAV file per named track.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/params.h"

namespace stemcard {

class ShellApi;
class VolumeSource;

// What the job takes from its surroundings. Empty fields mean the system's own.
struct ConversionEnv {
  VolumeSource* volumes = nullptr;               // mount list and free space
  std::optional<std::filesystem::path> temp_dir;  // TMPDIR, else /tmp
  std::size_t worker_count = 0;                   // 0: extraction_worker_count()
};

// The environment start_conversion hands its jobs (tests and benchmarks replace it).
ConversionEnv conversion_env();
void set_conversion_env(ConversionEnv env);

// Processors available less one, between 1 and 8.
std::size_t extraction_worker_count();
std::size_t extraction_worker_count_for(unsigned processors);

// The exact argument lists of the two runs.
std::vector<std::string> extraction_args(const std::filesystem::path& card_file, std::size_t slot_index,
                                         const std::filesystem::path& temp_output);
// rf64: the pieces add up to more than 4 GiB, which a plain WAV header cannot hold.
std::vector<std::string> join_args(const std::filesystem::path& list_file, const std::filesystem::path& temp_output,
                                   bool rf64);
inline constexpr std::uint64_t kRf64Threshold = 4ull * 1024 * 1024 * 1024;

// A track name as a file name that stays inside its folder: "/" and NUL become "_",
// and a name that is "." or ".." has its dots replaced.
std::string safe_track_file_name(const std::string& name);

// Runs the whole job. None: it completed or was stopped (its terminal event is sent);
// else the failure text (no terminal event sent yet).
std::optional<std::string> run_conversion(const ConversionParams& params, std::shared_ptr<std::atomic<bool>> stop,
                                          ShellApi& sink, const ConversionEnv& env);

// The detached task's body: runs the job and sends "error" when it fails.
void run_conversion_job(const ConversionParams& params, std::shared_ptr<std::atomic<bool>> stop, ShellApi& sink,
                        const ConversionEnv& env);

}  // namespace stemcard
