/*
 * Holds the pure helpers behind a track mapping: a strict RFC 3339 parser that yields UTC, JSON
 * conversion of the mapping record, and the checks run before a mapping is stored. A mapping
 * exists in two shapes. TrackList is 32 names in slot order, with blanks marking unused slots.
 * TrackMapping::tracks maps slot keys "1".."32" to non-empty names. to_track_list converts the map
 * into the list, and set_mapping_tracks converts back. Every time value comes in as a parameter,
 * so results depend only on the arguments.
 */
#include "track_mappings/mapping.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "commands/decode.h"
#include "util/text.h"
#include "util/uuid.h"

namespace stemcard {

namespace chr = std::chrono;

namespace {

// Reads exactly n ASCII digits starting at pos into out. It returns false if the run passes the
// end or holds a non-digit, and out is left unchanged on failure. At most four digits are read, so
// v cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD(T|t| )hh:mm:ss[.frac](Z|z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, se;
  // The shortest accepted text is "YYYY-MM-DDThh:mm:ssZ", 20 characters. The size check therefore
  // guarantees that every index up to 19 exists before the indexed reads below.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses impossible dates such as February 30, and se > 59 refuses leap second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  // Digits past the ninth are consumed but dropped, so the value is truncated, not rounded. For
  // ".5", n ends at 1 and the loop below multiplies by 10 eight times, giving 500000000.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == start) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  // An offset or Z must follow the time; a bare local time is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // digits() checks the bounds for the hour at pos+1..pos+2 and the minute at pos+4..pos+5. The
    // pos+3 test guards the colon. "-05:30" gives -330 minutes.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole value invalid.
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset converts to UTC: 10:00 at +02:00 becomes 08:00.
  chr::sys_seconds t = chr::sys_days{ymd} + chr::hours{h} + chr::minutes{mi} + chr::seconds{se} - chr::minutes{offset_min};
  // The year range is checked on the UTC result. "0000-01-01T00:30:00+01:00" falls into year -1
  // and is refused.
  int utc_year = static_cast<int>(chr::year_month_day{chr::floor<chr::days>(t)}.year());
  if (utc_year < 0 || utc_year > 9999) return std::nullopt;
  return UtcTime(t, nanos);
}

std::string new_mapping_id() { return random_uuid(); }

Json track_mapping_to_json(const TrackMapping& m) {
  Json tracks = Json::object();
  for (const auto& [k, v] : m.tracks) tracks[k] = v;
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["tracks"] = std::move(tracks);
  j["channel_prefix"] = m.channel_prefix;
  j["created_at"] = format_rfc3339(m.created_at);
  j["modified_at"] = format_rfc3339(m.modified_at);
  return j;
}

namespace {
// decode::string enforces the JSON string type; text that fails to parse is rethrown as
// DecodeError with the text quoted.
UtcTime read_time(const Json& v) {
  std::string s = decode::string(v);
  auto t = parse_rfc3339(s);
  if (!t) throw decode::DecodeError(fmt::format("invalid RFC 3339 date-time: \"{}\"", s));
  return *t;
}
}  // namespace

TrackMapping track_mapping_from_json(const Json& v) {
  decode::RecordReader r(v, "TrackMapping", {"id", "name", "tracks", "channel_prefix", "created_at", "modified_at"});
  TrackMapping m;
  m.id = decode::string(r.require("id"));
  m.name = decode::string(r.require("name"));
  const Json& tracks = r.require("tracks");
  if (!tracks.is_object()) decode::invalid_type(tracks, "a map");
  // Track keys are copied as given and are not checked to be 1..32; to_track_list later drops any
  // others.
  for (const auto& [k, val] : tracks.items()) m.tracks[k] = decode::string(val);
  m.channel_prefix = decode::boolean(r.require("channel_prefix"));
  m.created_at = read_time(r.require("created_at"));
  m.modified_at = read_time(r.require("modified_at"));
  return m;
}

// A name of only white space counts as blank.
std::size_t named_track_count(const TrackList& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const std::string& s) { return !text::trim(s).empty(); }));
}

// next advances only on named slots, so blanks take no number. Slots 1 and 3 named give 1, none,
// 2.
std::vector<std::optional<std::size_t>> output_numbers(const TrackList& list) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(list.size());
  std::size_t next = 1;
  for (const auto& s : list) {
    if (text::trim(s).empty())
      out.emplace_back();
    else
      out.emplace_back(next++);
  }
  return out;
}

// {:02} pads to at least two digits and never truncates.
std::string output_number_prefix(std::size_t number) { return fmt::format("{:02}-", number); }

TrackList to_track_list(const TrackMapping& m) {
  TrackList out(kTrackSlots);
  for (const auto& [k, v] : m.tracks) {
    unsigned n = 0;
    // The whole key must parse as a number within 1..32. "3a" fails the end-pointer test and " 3"
    // fails from_chars. Slots with no key stay empty strings.
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), n);
    if (ec == std::errc() && p == k.data() + k.size() && n >= 1 && n <= kTrackSlots) out[n - 1] = v;
  }
  return out;
}

void set_mapping_tracks(TrackMapping& m, const TrackList& list, UtcTime now) {
  // The map is cleared first, so slots that are blank now lose their old names.
  m.tracks.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto t = text::trim(list[i]);
    if (!t.empty()) m.tracks[std::to_string(i + 1)] = std::string(t);
  }
  m.modified_at = now;
}

TrackMapping new_track_mapping(std::string name, const TrackList& list, bool channel_prefix, UtcTime now) {
  TrackMapping m;
  m.id = new_mapping_id();
  m.name = std::move(name);
  m.channel_prefix = channel_prefix;
  m.created_at = now;
  // created_at is set first, and set_mapping_tracks then stamps modified_at with the same now.
  set_mapping_tracks(m, list, now);
  return m;
}

// The checks run in a fixed order: name present, name length, name characters, list size, at least
// one name, track lengths, duplicates. Only the first failure's message is returned.
std::optional<std::string> validate_track_mapping(std::string_view name, const TrackList& list) {
  auto trimmed = text::trim(name);
  if (trimmed.empty()) return "Mapping name is required.";
  if (text::char_count(trimmed) > kMaxMappingNameChars)
    return fmt::format("Mapping name must be {} characters or less.", kMaxMappingNameChars);
  // The name may contain none of the nine characters in this string.
  if (trimmed.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return "Mapping name contains invalid characters.";
  if (list.size() != kTrackSlots) return fmt::format("Track list must contain exactly {} elements.", kTrackSlots);
  if (named_track_count(list) == 0) return "At least one track must be named.";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (text::char_count(text::trim(list[i])) > kMaxTrackNameChars)
      return fmt::format("Track {} name must be {} characters or less.", i + 1, kMaxTrackNameChars);
  }
  // Duplicates are found ignoring letter case but reported in their own spelling, each repeat
  // after the first. "Kick", "kick", "KICK" gives "kick, KICK".
  std::set<std::string> seen;
  std::vector<std::string_view> duplicates;
  for (const auto& s : list) {
    auto t = text::trim(s);
    if (t.empty()) continue;
    if (!seen.insert(text::to_lower(t)).second) duplicates.push_back(t);
  }
  if (!duplicates.empty())
    return fmt::format("Duplicate track names found: {}. Each track must have a unique name.",
                       fmt::join(duplicates, ", "));
  return std::nullopt;
}

std::optional<std::string> check_mapping_name_unique(const std::map<std::string, TrackMapping>& mappings,
                                                     std::string_view name, std::optional<std::string_view> except_id) {
  // Only the new name is trimmed before lower-casing; stored names are compared lower-cased as
  // stored.
  std::string key = text::to_lower(text::trim(name));
  for (const auto& [id, m] : mappings) {
    // Skipping except_id lets a mapping being renamed keep its own name, or a different case of
    // it.
    if (except_id && id == *except_id) continue;
    if (text::to_lower(m.name) == key)
      return fmt::format("A mapping named '{}' already exists. Please choose a different name.", name);
  }
  return std::nullopt;
}

// The sort is stable, so mappings with equal names keep the order they came in.
void sort_mappings_by_name(std::vector<TrackMapping>& list) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::stable_sort(list.begin(), list.end(), [](const TrackMapping& a, const TrackMapping& b) { return a.name < b.name; });
}

}  // namespace stemcard
