/*
 * Matches the audio files of a source folder to the channel slots of a track list and picks how
 * many channels the session has. list_source_audio yields the name-sorted candidate files.
 * match_sources_to_slots gives each named slot at most one file, matching on a lowercase key
 * without surrounding spaces or the audio extension. resolve_session_channels turns a fixed
 * layout, or the highest matched channel, into 8, 16 or 32. preview_reverse_match chains these
 * steps and preview_to_json renders the result.
 */
#include "sd_session/matching.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/decode.h"
#include "util/text.h"
#include "track_mappings/mapping.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;

namespace {

// Lowercase only; callers lowercase a name before looking it up here.
constexpr std::array<std::string_view, 7> kAudioExtensions = {"wav", "aif", "aiff", "mp3", "m4a", "ogg", "flac"};
// A text's position becomes the ChannelLayout value, so this order must follow the enum.
const std::vector<std::string_view> kLayoutTexts = {"auto", "ch8", "ch16", "ch32"};

// Changes only ASCII letters; other bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_audio_ext_lower(std::string_view ext) {
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

std::optional<MatchCandidate> candidate_of(const fs::path& p) {
  fs::path last = p.filename();
  // Empty names and dot entries are rejected before the extension is checked.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::string name = lossy_utf8(last.native());
  if (!has_audio_extension(name)) return std::nullopt;
  std::string key = match_key(name);
  return MatchCandidate{std::move(name), std::move(key)};
}

}  // namespace

ChannelLayout decode_channel_layout(const Json& v) {
  const Json* text = &v;
  if (v.is_object()) {
    // Externally tagged unit variant: {"ch8": null}.
    if (v.size() != 1) decode::invalid_type(v, "enum ChannelLayout");
    auto it = v.begin();
    if (!it.value().is_null()) decode::invalid_type(it.value(), "unit variant");
    Json key = it.key();
    std::string s = decode::enum_variant(key, "ChannelLayout", kLayoutTexts);
    auto pos = std::find(kLayoutTexts.begin(), kLayoutTexts.end(), s) - kLayoutTexts.begin();
    return static_cast<ChannelLayout>(pos);
  }
  std::string s = decode::enum_variant(*text, "ChannelLayout", kLayoutTexts);
  auto pos = std::find(kLayoutTexts.begin(), kLayoutTexts.end(), s) - kLayoutTexts.begin();
  return static_cast<ChannelLayout>(pos);
}

bool has_audio_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // Uses the text after the last dot: "Kick.WAV" passes, while "kick." and "kick" do not.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return false;
  return is_audio_ext_lower(ascii_lower(name.substr(dot + 1)));
}

std::string match_key(std::string_view name) {
  std::string key = ascii_lower(text::trim(name));
  auto dot = key.rfind('.');
  if (dot != std::string::npos && is_audio_ext_lower(std::string_view(key).substr(dot + 1)))
    key = std::string(text::trim(std::string_view(key).substr(0, dot)));
  return key;
}

std::vector<fs::path> list_source_audio(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) throw std::system_error(errno, std::generic_category());
  std::vector<std::pair<std::string, fs::path>> kept;
  for (;;) {
    // Reset so that a null from readdir can tell the end of the folder from an error.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) throw std::system_error(errno, std::generic_category());
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = folder / std::string(name);
    struct stat st {};
    // stat follows links, so a link to a regular file is kept. Folders and broken links are
    // skipped.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Hidden names and names that are not valid UTF-8 are skipped too.
    if (!is_valid_utf8(name) || name.front() == '.' || !has_audio_extension(name)) continue;
    kept.emplace_back(std::string(name), std::move(p));
  }
  // Sorted by raw name bytes, so the listing order does not depend on the file system.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

ReverseMatchPreview match_sources_to_slots(const std::vector<std::string>& track_list, bool channel_prefix,
                                           const std::vector<fs::path>& paths) {
  std::vector<MatchCandidate> cands;
  for (const auto& p : paths)
    if (auto c = candidate_of(p)) cands.push_back(std::move(*c));
  std::vector<bool> assigned(cands.size(), false);

  ReverseMatchPreview out;
  // At most 32 slots are looked at; later entries of the list are ignored.
  const std::size_t considered = std::min<std::size_t>(track_list.size(), 32);
  std::uint64_t named = 0;
  for (std::size_t i = 0; i < considered; ++i) {
    ChannelMatch m;
    m.channel = static_cast<std::uint8_t>(i + 1);
    std::string_view trimmed = text::trim(track_list[i]);
    if (trimmed.empty()) {
      out.channels.push_back(std::move(m));
      continue;
    }
    // Counts only non-empty slots. In ["Kick", "", "Snare"], Snare is channel 3 but takes prefix
    // number 2.
    ++named;
    m.slot_name = std::string(trimmed);
    std::vector<std::string> keys;
    // The prefixed key is tried before the plain one.
    if (channel_prefix) keys.push_back(match_key(output_number_prefix(named) + std::string(trimmed)));
    keys.push_back(match_key(trimmed));
    for (const auto& key : keys) {
      std::vector<std::size_t> found;
      for (std::size_t c = 0; c < cands.size(); ++c)
        if (!assigned[c] && cands[c].key == key) found.push_back(c);
      // The first key with any unassigned match wins; later keys are not tried.
      if (found.empty()) continue;
      if (found.size() > 1) {
        // Of several equal keys, the file that sorts first is taken. The others stay free for
        // later slots or end up unmatched.
        std::stable_sort(found.begin(), found.end(),
                         [&](std::size_t a, std::size_t b) { return cands[a].file_name < cands[b].file_name; });
        m.ambiguous = true;
      }
      assigned[found.front()] = true;
      m.matched_file = cands[found.front()].file_name;
      break;
    }
    out.channels.push_back(std::move(m));
  }
  for (std::size_t c = 0; c < cands.size(); ++c)
    if (!assigned[c]) out.unmatched_files.push_back(cands[c].file_name);
  for (const auto& m : out.channels) {
    if (m.matched_file) {
      ++out.matched_channels;
      out.max_matched_channel = std::max(out.max_matched_channel, m.channel);
    }
  }
  // Covers empty slots as well as named slots with no file.
  out.silent_channels = out.channels.size() - out.matched_channels;
  // Every caller shown overwrites this with resolve_session_channels.
  out.session_channels = 8;
  return out;
}

std::uint16_t resolve_session_channels(ChannelLayout layout, std::uint8_t max_matched_channel) {
  switch (layout) {
    case ChannelLayout::Ch8: return 8;
    case ChannelLayout::Ch16: return 16;
    case ChannelLayout::Ch32: return 32;
    case ChannelLayout::Auto: break;
  }
  // Auto: no match (0) or up to 8 gives 8, 9 gives 16 and 17 gives 32.
  if (max_matched_channel <= 8) return 8;
  if (max_matched_channel <= 16) return 16;
  return 32;
}

ReverseMatchPreview preview_reverse_match(const fs::path& source_dir, const std::vector<std::string>& track_list,
                                          bool channel_prefix, ChannelLayout layout) {
  std::vector<fs::path> listed;
  try {
    listed = list_source_audio(source_dir);
  } catch (const std::system_error&) {
    // The preview shows an unreadable folder as an empty one.
  }
  ReverseMatchPreview p = match_sources_to_slots(track_list, channel_prefix, listed);
  p.session_channels = resolve_session_channels(layout, p.max_matched_channel);
  return p;
}

Json preview_to_json(const ReverseMatchPreview& p) {
  Json channels = Json::array();
  for (const auto& m : p.channels) {
    Json o = Json::object();
    o["channel"] = m.channel;
    o["slot_name"] = m.slot_name ? Json(*m.slot_name) : Json(nullptr);
    o["matched_file"] = m.matched_file ? Json(*m.matched_file) : Json(nullptr);
    o["ambiguous"] = m.ambiguous;
    channels.push_back(std::move(o));
  }
  Json out = Json::object();
  out["channels"] = std::move(channels);
  out["unmatched_files"] = p.unmatched_files;
  out["matched_channels"] = p.matched_channels;
  out["silent_channels"] = p.silent_channels;
  out["max_matched_channel"] = p.max_matched_channel;
  out["session_channels"] = p.session_channels;
  return out;
}

}  // namespace stemcard::sd_session
