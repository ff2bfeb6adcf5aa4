#pragma once
// Track mappings: the record, the 32-name track list that commands carry, output
// numbering, and the checks every change of a mapping goes through. Plain functions:
// no state, no files.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace stemcard {

// A card has 32 channels; a track list always has exactly this many names.
inline constexpr std::size_t kTrackSlots = 32;
inline constexpr std::size_t kMaxMappingNameChars = 100;
inline constexpr std::size_t kMaxTrackNameChars = 50;

// RFC 3339 with any offset ("Z", "z", "+02:00"), converted to UTC. "T", "t" or a space
// separates date and time; a fraction of any length is cut to nanoseconds. None when the
// text is not such a date-time, or when its UTC form falls outside the years 0000 to 9999
// (it could not be written back).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A new mapping id: a random version-4 UUID, 36 lower-case characters, groups 8-4-4-4-12.
std::string new_mapping_id();

struct TrackMapping {
  std::string id;
  std::string name;  // as the user typed it; checks look at the trimmed name
  // Slot number ("1".."32") to trimmed, non-empty track name; named slots only.
  std::map<std::string, std::string> tracks;
  bool channel_prefix = false;
  UtcTime created_at{};
  UtcTime modified_at{};

  bool operator==(const TrackMapping&) const = default;
};

// JSON form, keys id, name, tracks, channel_prefix, created_at, modified_at.
Json track_mapping_to_json(const TrackMapping& m);
// Strict reader: all six keys required (any order, others skipped), exact JSON types.
// Throws decode::DecodeError.
TrackMapping track_mapping_from_json(const Json& v);

// ---- Track lists (32 names in slot order; a blank name marks an unused slot) ----

using TrackList = std::vector<std::string>;

// Number of entries whose trimmed text is not empty.
std::size_t named_track_count(const TrackList& list);
// Per slot: its output number (1-based position among the named tracks, in slot order),
// or none for a blank slot. Slots 2, 5, 9 named give 1, 2, 3.
std::vector<std::optional<std::size_t>> output_numbers(const TrackList& list);
// The file-name prefix of an output number: "01-", "12-", "123-".
std::string output_number_prefix(std::size_t number);
// The 32 names of a mapping in slot order: keys 1..32 of `tracks`, other keys ignored.
TrackList to_track_list(const TrackMapping& m);

// ---- Building and checking ----

// New id, both dates `now`, tracks from the list. Callers validate first.
TrackMapping new_track_mapping(std::string name, const TrackList& list, bool channel_prefix,
                               UtcTime now = utc_now());
// Replaces the tracks from the list (trimmed, blank slots left out) and stamps modified_at.
void set_mapping_tracks(TrackMapping& m, const TrackList& list, UtcTime now = utc_now());
// The first failing check's message, or none.
std::optional<std::string> validate_track_mapping(std::string_view name, const TrackList& list);
// The name-taken message when another stored mapping (not `except_id`) has the same name,
// ignoring letter case; the new name is trimmed, stored names are not.
std::optional<std::string> check_mapping_name_unique(const std::map<std::string, TrackMapping>& mappings,
                                                     std::string_view name,
                                                     std::optional<std::string_view> except_id = std::nullopt);
// Stable sort by name, byte-wise ("Zebra" before "apple").
void sort_mappings_by_name(std::vector<TrackMapping>& list);

}  // namespace stemcard
