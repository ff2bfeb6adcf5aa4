/*
 * Estimates a forward conversion's output size from the card's WAV headers and measures the free
 * space and slowness of the folders involved. It then picks the first staging strategy whose space
 * needs fit. measure_staging collects the StagingInputs, and staging_candidates orders the
 * options. choose_staging_strategy prices each option and returns Ready, NeedsDirectConfirmation
 * or Insufficient. plan_staging_dirs maps a chosen strategy to its read and build folders. Size
 * arithmetic saturates at the u64 maximum, so huge inputs give the maximum instead of wrapping.
 */
#include "estimation/staging_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "conversion/scan.h"
#include "util/fs.h"
#include "util/le.h"
#include "util/os_error.h"
#include "util/wav_chunks.h"

namespace stemcard {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();


std::uint64_t file_size_or_zero(const fs::path& p) { return files::file_size(p).value_or(0); }

// Frames of one card file as the estimate reads them; none when only its size can be used.
std::optional<std::uint64_t> estimate_frames(wav::ChunkWalker& w, std::uint64_t file_size) {
  unsigned char h[44];
  // Files shorter than the 44-byte header, or whose first tags differ, give none, and the caller
  // falls back to the file size.
  if (!w.read_at(0, h, sizeof h).complete(sizeof h)) return std::nullopt;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 12, "fmt ", 4) != 0)
    return std::nullopt;
  // The fields where a plain 44-byte header keeps them.
  const std::uint64_t channels = le::u16(h + 22);
  const std::uint64_t bits = le::u16(h + 34);
  // Walking from offset 12, just past the RIFF size and the form tag, visits every chunk from "fmt
  // " on until "data" is found.
  w.seek(12);
  while (auto c = w.next()) {
    if (c->is("data")) {
      if (channels == 0 || bits < 8) return 0;
      // Example: a data size of 1,152,000 with stereo 24-bit samples gives 1,152,000 / 6 = 192,000
      // frames.
      return c->size / (channels * (bits / 8));
    }
  }
  // The file ended before a data chunk.
  const std::uint64_t bytes_per_sample = bits == 0 ? 3 : bits / 8;
  if (channels == 0 || file_size <= 44 || bytes_per_sample == 0) return 0;
  return (file_size - 44) / (bytes_per_sample * channels);
}

// Each track costs 4 bytes per frame plus 1024 bytes; 192,000 frames and 8 tracks give (768,000 +
// 1024) * 8 = 6,152,192. Unopenable or unparsable files count as their size per track.
std::uint64_t estimate_one(const fs::path& wav, std::uint64_t tracks) {
  files::UniqueFd fd = files::open_fd(wav, O_RDONLY);
  if (!fd) return sat_mul(file_size_or_zero(wav), tracks);
  wav::ChunkWalker w(fd.get());
  const std::uint64_t size = w.size().value_or(0);
  auto frames = estimate_frames(w, size);
  if (!frames) return sat_mul(size, tracks);
  return sat_mul(sat_add(sat_mul(*frames, 4), 1024), tracks);
}

}  // namespace

// The headroom is tested before adding, so max - 1 plus 5 gives max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing instead of multiplying tests for overflow, and a zero factor always yields 0.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t to_u64_sat(double v) {
  // The negated comparison sends NaN to 0 along with zero and negatives.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t with_margin(std::uint64_t x) {
  // The margin is truncated: 1000 gives 1200, and 7 gives 7 + 1 = 8.
  return sat_add(x, static_cast<std::uint64_t>(static_cast<double>(x) * 0.2));
}

const char* staging_strategy_name(StagingStrategy s) {
  switch (s) {
    case StagingStrategy::LocalScratch: return "LocalScratch";
    case StagingStrategy::LocalInputOnly: return "LocalInputOnly";
    case StagingStrategy::DestinationScratch: return "DestinationScratch";
    case StagingStrategy::Direct: return "Direct";
  }
  // Reached only for a value outside the four enumerators.
  return "Direct";
}

const char* staging_strategy_json(StagingStrategy s) {
  switch (s) {
    case StagingStrategy::LocalScratch: return "local_scratch";
    case StagingStrategy::LocalInputOnly: return "local_input_only";
    case StagingStrategy::DestinationScratch: return "destination_scratch";
    case StagingStrategy::Direct: return "direct";
  }
  return "direct";
}

Json storage_check_json(const StorageCheck& c) {
  Json j = Json::object();
  j["outcome"] = c.outcome;
  // Absent optionals become JSON null rather than omitted keys.
  j["strategy"] = c.strategy ? Json(staging_strategy_json(*c.strategy)) : Json(nullptr);
  j["staging_copy_bytes"] = c.staging_copy_bytes;
  j["required_bytes"] = c.required_bytes;
  j["available_bytes"] = c.available_bytes;
  j["shortage_bytes"] = c.shortage_bytes ? Json(*c.shortage_bytes) : Json(nullptr);
  return j;
}

Json disk_space_check_json(const DiskSpaceCheck& c) {
  Json j = Json::object();
  j["estimated_output_bytes"] = c.estimated_output_bytes;
  j["safety_margin_bytes"] = c.safety_margin_bytes;
  j["total_required_bytes"] = c.total_required_bytes;
  j["available_bytes"] = c.available_bytes;
  j["is_sufficient"] = c.is_sufficient;
  j["shortage_bytes"] = c.shortage_bytes ? Json(*c.shortage_bytes) : Json(nullptr);
  return j;
}

DiskSpaceCheck forward_disk_space_check(std::uint64_t estimated_output_bytes, std::uint64_t available) {
  DiskSpaceCheck c;
  // Example: an estimate of 1,000 gives need 2,000, margin 400 and total 2,400; with 2,000
  // available the shortage is 400.
  const std::uint64_t need = sat_add(estimated_output_bytes, estimated_output_bytes);
  c.estimated_output_bytes = estimated_output_bytes;
  c.safety_margin_bytes = static_cast<std::uint64_t>(static_cast<double>(need) * 0.2);
  c.total_required_bytes = sat_add(need, c.safety_margin_bytes);
  c.available_bytes = available;
  c.is_sufficient = available >= c.total_required_bytes;
  // The subtraction runs only when available is below the total, so it cannot wrap.
  if (!c.is_sufficient) c.shortage_bytes = c.total_required_bytes - available;
  return c;
}

std::vector<fs::path> scan_valid_wavs(const fs::path& input_dir) { return scan_input_folder(input_dir).valid; }

std::uint64_t estimate_output_bytes(const std::vector<fs::path>& wavs, std::uint64_t tracks) {
  std::uint64_t total = 0;
  for (const auto& w : wavs) total = sat_add(total, estimate_one(w, tracks));
  return total;
}

StagingInputs measure_staging(const fs::path& input_dir, const std::vector<fs::path>& wavs, const fs::path& output_dir,
                              std::uint64_t named_tracks, const fs::path& temp_dir,
                              const std::vector<MountedVolume>& volumes, VolumeSource& source) {
  StagingInputs in;
  // Files whose size cannot be read add 0.
  for (const auto& w : wavs) in.input_bytes = sat_add(in.input_bytes, file_size_or_zero(w));
  in.est_output_bytes = estimate_output_bytes(wavs, named_tracks);
  in.stage_in = is_slow_folder(input_dir, volumes);
  in.stage_out = is_slow_folder(output_dir, volumes);
  in.input_output_same_volume = same_volume(input_dir, output_dir, volumes);
  in.output_scratch_same_volume = same_volume(output_dir, temp_dir, volumes);
  FreeSpace local = source.free_space(temp_dir);
  if (!local.bytes) throw std::runtime_error(local.error);
  FreeSpace dest = source.free_space(output_dir);
  if (!dest.bytes) throw std::runtime_error(dest.error);
  in.local_free = *local.bytes;
  in.dest_free = *dest.bytes;
  return in;
}

std::vector<StagingStrategy> staging_candidates(const StagingInputs& in) {
  // LocalScratch is always tried first and Direct always last; the two middle options are offered
  // only when the input is slow.
  std::vector<StagingStrategy> c{StagingStrategy::LocalScratch};
  if (in.stage_in) {
    if (in.stage_out) c.push_back(StagingStrategy::LocalInputOnly);
    // DestinationScratch is offered only when the output volume differs from both the input volume
    // and the temporary folder's volume.
    if (!in.input_output_same_volume && !in.output_scratch_same_volume) c.push_back(StagingStrategy::DestinationScratch);
  }
  c.push_back(StagingStrategy::Direct);
  return c;
}

StagingDecision choose_staging_strategy(const StagingInputs& in, bool allow_direct) {
  // g is the input size, h the estimated output, and h2 twice that output.
  const std::uint64_t g = in.input_bytes, h = in.est_output_bytes, h2 = sat_add(h, h);
  for (StagingStrategy s : staging_candidates(in)) {
    std::uint64_t local_need = 0, dest_need = 0;
    switch (s) {
      case StagingStrategy::LocalScratch:
        // Scratch holds the input copy when the input is slow and two outputs when the output is
        // slow; the destination needs h when the output is built in scratch, otherwise h2.
        local_need = with_margin(sat_add(in.stage_in ? g : 0, in.stage_out ? h2 : 0));
        dest_need = with_margin(in.stage_out ? h : h2);
        break;
      case StagingStrategy::LocalInputOnly:
        local_need = with_margin(g);
        dest_need = with_margin(h2);
        break;
      case StagingStrategy::DestinationScratch: dest_need = with_margin(sat_add(g, h2)); break;
      case StagingStrategy::Direct: dest_need = with_margin(h2); break;
    }
    // On a shared volume both needs draw on the same space, so their sum is tested against the
    // smaller reading. Example: 100 free on each side with needs of 60 + 60 does not fit, though
    // each need alone would.
    const bool fits = in.output_scratch_same_volume
                          ? std::min(in.local_free, in.dest_free) >= sat_add(local_need, dest_need)
                          : in.local_free >= local_need && in.dest_free >= dest_need;
    if (!fits) continue;
    StagingDecision d;
    // Because Direct is last, a fitting Direct over a slow input without consent ends the search
    // as NeedsDirectConfirmation rather than Insufficient.
    if (s == StagingStrategy::Direct && in.stage_in && !allow_direct) {
      d.outcome = StagingDecision::Outcome::NeedsDirectConfirmation;
    } else {
      d.outcome = StagingDecision::Outcome::Ready;
      d.strategy = s;
    }
    return d;
  }
  StagingDecision d;
  d.outcome = StagingDecision::Outcome::Insufficient;
  // The reported need is always the Direct figure; an output of 1000 gives with_margin(2000) =
  // 2400.
  d.required = with_margin(h2);
  d.available = in.output_scratch_same_volume ? std::min(in.dest_free, in.local_free) : in.dest_free;
  return d;
}

StagingDirs plan_staging_dirs(StagingStrategy s, const fs::path& input_dir, const fs::path& output_dir,
                              const fs::path& scratch, const std::vector<MountedVolume>& volumes) {
  StagingDirs d;
  d.output_dir = output_dir;
  switch (s) {
    case StagingStrategy::LocalInputOnly:
    case StagingStrategy::DestinationScratch:
      // Both staged-input strategies read from a copy under scratch/in and build straight into the
      // output folder.
      d.read_dir = scratch / "in";
      d.build_dir = output_dir;
      d.stage_in = true;
      break;
    case StagingStrategy::Direct:
      d.read_dir = input_dir;
      d.build_dir = output_dir;
      break;
    case StagingStrategy::LocalScratch: {
      // Slowness is looked up again in the given volume list instead of being taken from
      // StagingInputs.
      const bool in_slow = is_slow_folder(input_dir, volumes);
      const bool out_slow = is_slow_folder(output_dir, volumes);
      d.read_dir = in_slow ? scratch / "in" : input_dir;
      d.build_dir = out_slow ? scratch / "out" : output_dir;
      d.stage_in = in_slow;
      d.stage_out = out_slow;
      break;
    }
  }
  return d;
}

StorageCheck storage_outcome(const StagingInputs& in) {
  // allow_direct is false here, so a Direct fit over a slow input reports
  // needs_direct_confirmation.
  StagingDecision d = choose_staging_strategy(in, false);
  StorageCheck c;
  c.staging_copy_bytes = in.input_bytes;
  switch (d.outcome) {
    case StagingDecision::Outcome::Ready:
      c.outcome = "ready";
      c.strategy = d.strategy;
      break;
    case StagingDecision::Outcome::NeedsDirectConfirmation: c.outcome = "needs_direct_confirmation"; break;
    case StagingDecision::Outcome::Insufficient:
      c.outcome = "insufficient";
      c.required_bytes = d.required;
      c.available_bytes = d.available;
      // The guard keeps the shortage at 0 instead of wrapping when required does not exceed
      // available.
      c.shortage_bytes = d.required > d.available ? d.required - d.available : 0;
      break;
  }
  return c;
}

StorageCheck check_conversion_storage(const fs::path& input_dir, const fs::path& output_dir, std::uint64_t named_tracks,
                                      const fs::path& temp_dir, VolumeSource& source) {
  std::vector<fs::path> wavs;
  try {
    wavs = scan_valid_wavs(input_dir);
  } catch (const std::exception&) {
    // An unreadable card folder counts as holding no files.
  }
  auto volumes = source.list_mounted_volumes();
  return storage_outcome(measure_staging(input_dir, wavs, output_dir, named_tracks, temp_dir, volumes, source));
}

DiskSpaceCheck check_disk_space(const fs::path& input_dir, const fs::path& output_dir, std::uint64_t named_tracks,
                                VolumeSource& source) {
  std::vector<fs::path> wavs;
  try {
    // A scan failure leaves the list empty, so the estimate, and hence the need, is 0.
    wavs = scan_valid_wavs(input_dir);
  } catch (const std::exception&) {
  }
  // Unlike check_conversion_storage, only the output folder's free space is read, with no staging
  // choice.
  const std::uint64_t e = estimate_output_bytes(wavs, named_tracks);
  FreeSpace free = source.free_space(output_dir);
  if (!free.bytes) throw std::runtime_error(free.error);
  return forward_disk_space_check(e, *free.bytes);
}

WavDirSize get_wav_dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error(os_error_text(ec.value()));
  WavDirSize r;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while advancing ends the walk early and returns the totals gathered so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // dot == 0 excludes names such as ".wav", which have a leading dot and no other extension.
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = name.substr(dot + 1);
    // OR-ing 0x20 folds ASCII upper case to lower ('W' 0x57 becomes 'w' 0x77), so WAV, wav and Wav
    // all match.
    if (ext.size() != 3 || (ext[0] | 0x20) != 'w' || (ext[1] | 0x20) != 'a' || (ext[2] | 0x20) != 'v') continue;
    struct stat st {};
    // stat follows links; entries that are unreadable or not regular files are skipped.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    r.total_bytes = sat_add(r.total_bytes, static_cast<std::uint64_t>(st.st_size));
    ++r.wav_count;
  }
  return r;
}

}  // namespace stemcard
