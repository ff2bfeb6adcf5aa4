#pragma once
// Waveform peaks of a WAV file and their cache file beside it.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace stemcard {

// More bins than any waveform can show; asking for more is refused instead of allocating
// whatever a page asks for.
inline constexpr std::uint64_t kMaxPeakBins = 65536;

struct PeaksError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Peaks of bins [from_bin, to_bin) of total_bins equal shares of the file's frames.
// Throws PeaksError ("Not a RIFF file", "Not a WAVE file", "data chunk not found", the
// system's text of a failed read, the bin limit, "Not a regular file" for a FIFO or
// device, or "Unsupported WAV format: …" for a frame no WAV can hold).
std::vector<float> compute_peaks(const std::filesystem::path& path, std::uint64_t total_bins, std::uint64_t from_bin,
                                 std::uint64_t to_bin);

// The cache file's path: the extension replaced by "peaks".
std::filesystem::path peaks_cache_path(const std::filesystem::path& wav);

// The cached values when the cache is a regular file, current, and holds exactly num_bins
// values, else [].
std::vector<float> try_load_cached_peaks(const std::filesystem::path& wav, std::uint64_t num_bins);

// Writes the cache beside an existing regular ".wav" file under a temporary name and
// renames it into place, never through a symbolic link. Throws PeaksError with the
// system's text; nothing is left behind then.
void save_peaks_cache(const std::filesystem::path& wav, const std::vector<float>& peaks);

}  // namespace stemcard
