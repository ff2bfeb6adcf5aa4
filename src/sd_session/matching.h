#pragma once
// Which named audio files feed which card channel, and the session's channel count.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace stemcard::sd_session {

enum class ChannelLayout { Auto, Ch8, Ch16, Ch32 };

// "auto"/"ch8"/"ch16"/"ch32", or an object with exactly one of them as key and null
// as value. Throws decode::DecodeError with the reader's text.
ChannelLayout decode_channel_layout(const Json& v);

struct MatchCandidate {
  std::string file_name;
  std::string key;
};

struct ChannelMatch {
  std::uint8_t channel = 0;  // 1-based
  std::optional<std::string> slot_name;
  std::optional<std::string> matched_file;
  bool ambiguous = false;
};

struct ReverseMatchPreview {
  std::vector<ChannelMatch> channels;
  std::vector<std::string> unmatched_files;
  std::uint64_t matched_channels = 0;
  std::uint64_t silent_channels = 0;
  std::uint8_t max_matched_channel = 0;
  std::uint16_t session_channels = 8;
};

Json preview_to_json(const ReverseMatchPreview& p);

bool has_audio_extension(std::string_view name);
std::string match_key(std::string_view name);

// The folder's regular audio files (links followed; hidden, non-UTF-8 and non-audio
// names skipped), sorted by name. Throws std::system_error when the folder cannot be
// listed.
std::vector<std::filesystem::path> list_source_audio(const std::filesystem::path& folder);

ReverseMatchPreview match_sources_to_slots(const std::vector<std::string>& track_list, bool channel_prefix,
                                           const std::vector<std::filesystem::path>& paths);

std::uint16_t resolve_session_channels(ChannelLayout layout, std::uint8_t max_matched_channel);

// The command body: a folder that cannot be listed matches like an empty one.
ReverseMatchPreview preview_reverse_match(const std::filesystem::path& source_dir,
                                          const std::vector<std::string>& track_list, bool channel_prefix,
                                          ChannelLayout layout);

}  // namespace stemcard::sd_session
