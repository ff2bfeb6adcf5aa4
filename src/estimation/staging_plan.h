#pragma once
// Where a forward conversion's temporary data goes, whether it fits, and the plain
// disk-space checks of both conversions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "staging/volumes.h"
#include "util/json.h"

namespace stemcard {

struct StagingInputs {
  std::uint64_t input_bytes = 0;       // total size of the card's valid WAV files
  std::uint64_t est_output_bytes = 0;  // estimate_output_bytes of those files
  std::uint64_t local_free = 0;        // free bytes where the temporary folder is
  std::uint64_t dest_free = 0;         // free bytes where the output folder is
  bool stage_in = false;               // the input folder is slow
  bool stage_out = false;              // the output folder is slow
  bool input_output_same_volume = false;
  bool output_scratch_same_volume = false;
};

// In order of preference.
enum class StagingStrategy { LocalScratch, LocalInputOnly, DestinationScratch, Direct };

// "LocalScratch", ... (log lines).
const char* staging_strategy_name(StagingStrategy s);
// "local_scratch", "local_input_only", "destination_scratch", "direct" (JSON).
const char* staging_strategy_json(StagingStrategy s);

struct StagingDecision {
  enum class Outcome { Ready, NeedsDirectConfirmation, Insufficient };
  Outcome outcome = Outcome::Ready;
  StagingStrategy strategy = StagingStrategy::Direct;  // Ready only
  std::uint64_t required = 0;                          // Insufficient only
  std::uint64_t available = 0;                         // Insufficient only
};

struct StagingDirs {
  std::filesystem::path read_dir;
  std::filesystem::path build_dir;
  std::filesystem::path output_dir;
  bool stage_in = false;
  bool stage_out = false;
};

struct StorageCheck {
  std::string outcome;  // "ready", "needs_direct_confirmation", "insufficient"
  std::optional<StagingStrategy> strategy;
  std::uint64_t staging_copy_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::optional<std::uint64_t> shortage_bytes;
};
Json storage_check_json(const StorageCheck& c);

struct DiskSpaceCheck {
  std::uint64_t estimated_output_bytes = 0;
  std::uint64_t safety_margin_bytes = 0;
  std::uint64_t total_required_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_sufficient = false;
  std::optional<std::uint64_t> shortage_bytes;
};
Json disk_space_check_json(const DiskSpaceCheck& c);
// The plain check: need = 2 * estimate (saturating), margin = need / 5, total = need + margin.
DiskSpaceCheck forward_disk_space_check(std::uint64_t estimated_output_bytes, std::uint64_t available);

// x + trunc(x * 0.2), saturating.
std::uint64_t with_margin(std::uint64_t x);
// Saturating a + b.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
// Saturating a * b.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
// A double as u64, truncated: 0 for NaN and anything not above 0, the maximum past it.
std::uint64_t to_u64_sat(double v);

// The card scan's valid WAV files (names ending ".WAV", not hidden, non-empty,
// RIFF/WAVE header), sorted. Throws std::runtime_error with
// "Cannot access input directory '{}': {}" when the folder cannot be listed.
std::vector<std::filesystem::path> scan_valid_wavs(const std::filesystem::path& input_dir);

// Sum over the files of (frames * 4 + 1024) * tracks, frames read from each header.
std::uint64_t estimate_output_bytes(const std::vector<std::filesystem::path>& wavs, std::uint64_t tracks);

// Measures a planned conversion. `source` gives the free space (its failure text is
// thrown as std::runtime_error: first the temporary folder, then the output folder).
StagingInputs measure_staging(const std::filesystem::path& input_dir,
                              const std::vector<std::filesystem::path>& wavs,
                              const std::filesystem::path& output_dir, std::uint64_t named_tracks,
                              const std::filesystem::path& temp_dir, const std::vector<MountedVolume>& volumes,
                              VolumeSource& source);

std::vector<StagingStrategy> staging_candidates(const StagingInputs& in);
StagingDecision choose_staging_strategy(const StagingInputs& in, bool allow_direct);
// For Direct the job passes the output folder as `scratch`.
StagingDirs plan_staging_dirs(StagingStrategy s, const std::filesystem::path& input_dir,
                              const std::filesystem::path& output_dir, const std::filesystem::path& scratch,
                              const std::vector<MountedVolume>& volumes);
StorageCheck storage_outcome(const StagingInputs& in);

// The command bodies, with the environment passed in. Each throws std::runtime_error
// with the answer's failure text.
StorageCheck check_conversion_storage(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                                      std::uint64_t named_tracks, const std::filesystem::path& temp_dir,
                                      VolumeSource& source);
DiskSpaceCheck check_disk_space(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                                std::uint64_t named_tracks, VolumeSource& source);

struct WavDirSize {
  std::uint64_t total_bytes = 0;
  std::uint64_t wav_count = 0;
};
// Regular files (links followed) directly in `dir` whose extension is "wav" in any
// case. Throws std::runtime_error with the system's error text when `dir` cannot be listed.
WavDirSize get_wav_dir_size(const std::filesystem::path& dir);

}  // namespace stemcard
