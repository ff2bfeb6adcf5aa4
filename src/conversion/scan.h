#pragma once
// Card folder scan and WAV header reading, shared by the forward job and the storage checks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/wav_chunks.h"

namespace stemcard {

struct CardScan {
  std::vector<std::filesystem::path> valid;      // recordings, in path order
  std::vector<std::filesystem::path> zero_byte;  // empty recordings, in path order
  std::vector<std::pair<std::filesystem::path, std::string>> skipped;  // listing order, with reason
};

// The scan's failure; what() is the message the job and the checks show.
struct ScanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "Cannot access input directory '{}': {}"
std::string input_dir_error(const std::filesystem::path& folder, int err);

// Which entries of a card folder are recordings: names ending in ".WAV" (upper case) that
// begin as RIFF/WAVE. Throws ScanError when the folder or one of its entries cannot be read.
CardScan scan_input_folder(const std::filesystem::path& folder);

// The fields of a WAV file's "fmt " chunk and its "data" chunk (wav::probe_format).
using WavFormat = wav::WavFormat;
std::optional<WavFormat> probe_wav_format(const std::filesystem::path& path);

// Whole frames a reader gets from a WAV file of `file_size` bytes: what its data chunk states,
// cut to what the file really holds (all of it when the size field is unset); none when the
// header gives no frame size.
std::optional<std::uint64_t> wav_frames(const WavFormat& f, std::uint64_t file_size);
std::optional<std::uint64_t> probe_wav_frames(const std::filesystem::path& path);

// Seconds of audio in a WAV file, or none when its header does not tell.
std::optional<double> probe_wav_duration(const std::filesystem::path& path);

// One line of the joining run's list file: file '{path}' with every ' escaped as '\''.
// None when the path holds a line break, which the list format cannot carry.
std::optional<std::string> concat_list_line(const std::filesystem::path& path);

}  // namespace stemcard
