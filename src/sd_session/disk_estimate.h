#pragma once
// The space a reverse session will take on the card, checked before a run.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "estimation/staging_plan.h"
#include "sd_session/matching.h"

namespace stemcard {
class VolumeSource;
}

namespace stemcard::sd_session {

// Seconds of audio in a file: frames / rate from a readable RIFF/WAVE header,
// else its size / 16,000 (0 when even the size cannot be read).
double source_duration_secs(const std::filesystem::path& file);

// The estimate from the longest source, one take header and a 20 % margin.
DiskSpaceCheck reverse_disk_space_check(double longest_secs, std::uint32_t sample_rate,
                                        std::uint16_t session_channels, std::uint64_t available);

// Throws Failure with the listing's system text or the free-space failure text.
DiskSpaceCheck estimate_reverse_disk_space(const std::filesystem::path& source_dir,
                                           const std::filesystem::path& output_dir, std::uint32_t sample_rate,
                                           const std::vector<std::string>& track_list, bool channel_prefix,
                                           ChannelLayout layout, VolumeSource& volumes);

}  // namespace stemcard::sd_session
