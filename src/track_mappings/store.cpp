/*
 * Reads and writes the encrypted mapping store. read_store classifies the file, decrypts its token
 * and parses the JSON with StoreReader, a SAX handler that fills StoredData as tokens arrive.
 * Loaders return empty data for a missing, blank or unreadable file. save_store validates and
 * encrypts first, then under lock_store's mutex re-reads the file and copies it aside if it is
 * unreadable. Only after that does it write atomically. The mixer-settings and StoredData JSON
 * writers give the same shape that StoreReader accepts, and a separate DOM-based reader is
 * provided for a single mixer record.
 */
#include "track_mappings/store.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/safe_file.h"
#include "troubleshoot/log.h"
#include "util/text.h"

namespace stemcard {
namespace {

using safe_file::ReadResult;

// Loading ignores the state; only save_store acts on it, and only on Unreadable.
enum class FileState { Missing, Empty, Readable, Unreadable };

struct Loaded {
  FileState state = FileState::Missing;
  StoredData data;
};

// A missing file returns the default, Missing with empty data. Bytes that are not valid UTF-8
// count as unreadable without any attempt to decrypt.
Loaded read_store(const std::filesystem::path& path) {
  Loaded out;
  ReadResult r = safe_file::read_file(path);
  if (r.status == ReadResult::Status::Missing) return out;
  if (r.status == ReadResult::Status::Failed || !is_valid_utf8(r.bytes)) {
    out.state = FileState::Unreadable;
    return out;
  }
  // A blank file is Empty rather than Unreadable, so saving replaces it without a copy aside.
  if (text::trim_start(r.bytes).empty()) {  // white space only (stops at the first other byte)
    out.state = FileState::Empty;
    return out;
  }
  // Only token, decode and JSON exceptions mark the file unreadable; any other exception
  // propagates to the caller.
  try {
    out.data = stored_data_from_text(decrypt_token(r.bytes));
    out.state = FileState::Readable;
  } catch (const TokenError&) {
    out.state = FileState::Unreadable;
  } catch (const decode::DecodeError&) {
    out.state = FileState::Unreadable;
  } catch (const Json::exception&) {
    out.state = FileState::Unreadable;
  }
  // This guarantees that callers of an unreadable file get empty StoredData.
  if (out.state == FileState::Unreadable) out.data = StoredData{};
  return out;
}

// A volume of minus infinity is allowed because it is written as null. NaN, plus infinity and any
// non-finite pan are refused before anything is written.
void check_finite(const StoredData& data) {
  // JSON has no infinity or NaN: writing one would make the whole store unreadable.
  for (const auto& [id, tracks] : data.mixer_settings)
    for (const auto& [track, s] : tracks)
      if (!(std::isfinite(s.volume_db) || s.volume_db == -INFINITY) || !std::isfinite(s.pan))
        throw StoreError(fmt::format("Mixer settings of track '{}' hold a value that is not a finite number", track));
}

}  // namespace

// One function-local recursive mutex covers every store, so a thread that already holds it can
// lock again.
FileLock lock_store(const MappingStore& store) {
  static std::recursive_mutex mutex;
  return FileLock(mutex, store.path());
}

StoredData load_store(const MappingStore& store) { return read_store(store.path()).data; }

// check_finite and encryption run before the lock is taken, so bad data throws without touching
// the file.
void save_store(const MappingStore& store, const StoredData& data) {
  check_finite(data);
  std::string token = encrypt_token(dump_json(stored_data_to_json(data)));
  auto lock = lock_store(store);
  // The file is re-read under the lock, so the unreadable check and the write see the same file
  // for other holders of this lock.
  if (read_store(store.path()).state == FileState::Unreadable) {
    try {
      auto kept = safe_file::copy_aside(store.path());
      LOG_WARN("mappings", "unreadable mapping store set aside before it was replaced", log::display("copy", kept.string()));
    } catch (const safe_file::FileError& e) {
      throw StoreError(fmt::format("Could not keep a copy of the unreadable mapping store: {}", e.what()));
    }
  }
  try {
    safe_file::write_file_atomic(store.path(), token);
  } catch (const safe_file::FileError& e) {
    throw StoreError(e.what());
  }
}

std::optional<std::string> load_selected_mapping_id(const MappingStore& store) { return load_store(store).selected_id; }

// Each call loads the whole store. Mappings are moved out because the loaded data is local.
std::vector<TrackMapping> list_mappings_sorted(const MappingStore& store) {
  StoredData data = load_store(store);
  std::vector<TrackMapping> out;
  out.reserve(data.mappings.size());
  for (auto& [id, m] : data.mappings) out.push_back(std::move(m));
  sort_mappings_by_name(out);
  return out;
}

namespace {
// null is a fader at minus infinity, which JSON has no number for.
double volume_db_from_json(const Json& v) { return v.is_null() ? -INFINITY : decode::f64(v); }
}  // namespace

Json track_mixer_settings_to_json(const TrackMixerSettings& s) {
  Json j = Json::object();
  j["volume_db"] = json_f64(s.volume_db);  // a fader at minus infinity: null
  j["pan"] = s.pan;
  j["muted"] = s.muted;
  j["soloed"] = s.soloed;
  return j;
}

// Unlike the mapping reader, every key is optional here; absent keys keep the defaults of
// TrackMixerSettings.
TrackMixerSettings track_mixer_settings_from_json(const Json& v) {
  decode::RecordReader r(v, "TrackMixerSettings", {"volume_db", "pan", "muted", "soloed"});
  TrackMixerSettings s;
  if (const Json* p = r.get("volume_db")) s.volume_db = volume_db_from_json(*p);
  if (const Json* p = r.get("pan")) s.pan = decode::f64(*p);
  if (const Json* p = r.get("muted")) s.muted = decode::boolean(*p);
  if (const Json* p = r.get("soloed")) s.soloed = decode::boolean(*p);
  return s;
}

Json serialize_mixer_settings_map(const MixerSettingsMap& map) {
  Json j = Json::object();
  for (const auto& [track, s] : map) j[track] = track_mixer_settings_to_json(s);
  return j;
}

MixerSettingsMap mixer_settings_map_from_json(const Json& v) {
  if (!v.is_object()) decode::invalid_type(v, "a map");
  MixerSettingsMap out;
  for (const auto& [track, s] : v.items()) out[track] = track_mixer_settings_from_json(s);
  return out;
}

Json stored_data_to_json(const StoredData& data) {
  Json mappings = Json::object();
  for (const auto& [id, m] : data.mappings) mappings[id] = track_mapping_to_json(m);
  Json mixer = Json::object();
  for (const auto& [id, map] : data.mixer_settings) mixer[id] = serialize_mixer_settings_map(map);
  Json j = Json::object();
  j["mappings"] = std::move(mappings);
  // No selection is written as JSON null, which StoreReader reads back as none.
  j["selected_id"] = data.selected_id ? Json(*data.selected_id) : Json(nullptr);
  j["mixer_settings"] = std::move(mixer);
  return j;
}

namespace {

// Reads the store's JSON straight into StoredData, without a DOM: the store is read by
// every mapping command, and with a hundred mappings a DOM and a second pass cost more
// than everything else together. Same rules as the record readers: objects only,
// required keys, no type coercion, unknown keys skipped, a key given twice refused at
// any depth, nothing but white space after the object.
class StoreReader : public JsonSaxTypes {
 public:
  // Moves the data out, so it is meant to be called once, after parsing.
  StoredData take() { return std::move(data_); }

  // Non-string scalars are wrapped in Json and all go through value(); strings go to text_value so
  // they can be moved rather than copied.
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return text_value(v); }
  // fail is noreturn, so this and the other fail-only callbacks need no return statement.
  bool binary(binary_t&) { fail("invalid type: byte array"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(string_t& k);
  bool end_object();
  // Arrays only ever get skip frames, so closing one has nothing to store.
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Parse errors, including text after the root object, become DecodeError, which read_store
  // treats as unreadable.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { fail(e.what()); }

 private:
  // There is one kind per level of the store: Root, Mappings, Mapping, Tracks on one branch, and
  // Root, Mixer, MixerMap, MixerTrack on the other. Values under unknown keys get a Skip kind, and
  // everything inside them is ignored.
  enum class Kind { Root, Mappings, Mapping, Tracks, Mixer, MixerMap, MixerTrack, SkipObject, SkipArray };
  struct Frame {
    Kind kind;
    std::string key;                  // the key whose value comes next
    // Bit i stands for entry i of the kind's field table.
    unsigned seen = 0;                // known fields of a record, by bit
    // Holds unknown keys of record frames and every key of skip frames.
    std::set<std::string> others;     // other keys, for the duplicate check
  };

  // The positions are relied on elsewhere. For the root, 0 is mappings, 1 is selected_id and 2 is
  // mixer_settings. For a mapping, 2 is tracks, 3 is channel_prefix, and 4 and 5 are the dates.
  // For a mixer track, 0 and 1 are numbers and 2 and 3 are booleans.
  static constexpr std::string_view kRootFields[] = {"mappings", "selected_id", "mixer_settings"};
  static constexpr std::string_view kMappingFields[] = {"id", "name", "tracks", "channel_prefix", "created_at", "modified_at"};
  static constexpr std::string_view kMixerFields[] = {"volume_db", "pan", "muted", "soloed"};

  [[noreturn]] static void fail(std::string text) { throw decode::DecodeError(std::move(text)); }
  [[noreturn]] static void duplicate(std::string_view k) { fail(fmt::format("duplicate field `{}`", k)); }

  template <std::size_t N>
  static int field_index(const std::string_view (&fields)[N], std::string_view k) {
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i] == k) return static_cast<int>(i);
    return -1;
  }

  // A key's index among the fields of a record frame, or -1 (not a record, or skipped).
  static int field_of(Kind kind, std::string_view k) {
    switch (kind) {
      case Kind::Root: return field_index(kRootFields, k);
      case Kind::Mapping: return field_index(kMappingFields, k);
      case Kind::MixerTrack: return field_index(kMixerFields, k);
      default: return -1;
    }
  }
  // The field the next value belongs to.
  int current_field() const { return field_of(stack_.back().kind, stack_.back().key); }

  bool open(bool object);
  bool value(const Json& v);
  bool text_value(string_t& v);

  std::vector<Frame> stack_;
  // Set when the root object closes; a second top-level object then fails.
  bool root_done_ = false;
  StoredData data_;
  // Only one record per level is ever open, so one scratch object and its key suffice for each of
  // mapping, mixer map and mixer track.
  TrackMapping mapping_;
  std::string mapping_key_;
  MixerSettingsMap mixer_map_;
  std::string mixer_map_key_;
  TrackMixerSettings mixer_track_;
  std::string mixer_track_key_;
};

// Known fields are checked for repeats by bit. In map frames, keys are checked against the
// containers already filled. Each earlier entry was inserted when its value closed, so a second
// mapping "a" finds "a" in data_.mappings.
bool StoreReader::key(string_t& k) {
  Frame& f = stack_.back();
  int known = field_of(f.kind, k);
  if (known >= 0) {
    if (f.seen & (1u << known)) duplicate(k);
    f.seen |= 1u << known;
  } else {
    bool dup = false;
    switch (f.kind) {
      case Kind::Mappings: dup = data_.mappings.count(k) > 0; break;
      case Kind::Tracks: dup = mapping_.tracks.count(k) > 0; break;
      case Kind::Mixer: dup = data_.mixer_settings.count(k) > 0; break;
      case Kind::MixerMap: dup = mixer_map_.count(k) > 0; break;
      default: dup = !f.others.insert(k).second;
    }
    if (dup) duplicate(k);
  }
  // The key is kept in the frame for the value callbacks that follow.
  f.key = std::move(k);
  return true;
}

bool StoreReader::open(bool object) {
  const char* found = object ? "map" : "sequence";
  // An empty stack means this is the top-level value, which must be an object and must be the
  // first one.
  if (stack_.empty()) {
    if (root_done_) fail("trailing characters");
    if (!object) fail("invalid type: sequence, expected struct StoredData");
    stack_.push_back(Frame{Kind::Root, {}, 0, {}});
    return true;
  }
  const Frame& f = stack_.back();
  // Values under unknown keys default to a skip frame of the matching type.
  Kind next = object ? Kind::SkipObject : Kind::SkipArray;
  auto need_object = [&](Kind k, const char* expected) {
    if (!object) fail(fmt::format("invalid type: {}, expected {}", found, expected));
    next = k;
  };
  switch (f.kind) {
    case Kind::Root:
      if (f.key == "mappings") need_object(Kind::Mappings, "a map");
      else if (f.key == "selected_id") fail(fmt::format("invalid type: {}, expected a string", found));
      else if (f.key == "mixer_settings") need_object(Kind::Mixer, "a map");
      break;
    case Kind::Mappings:
      need_object(Kind::Mapping, "struct TrackMapping");
      // The scratch mapping is reset and its key saved, because the frame's key will be
      // overwritten by the mapping's own keys.
      mapping_ = TrackMapping{};
      mapping_key_ = f.key;
      break;
    case Kind::Mapping:
      if (f.key == "tracks") need_object(Kind::Tracks, "a map");
      else if (current_field() >= 0) fail(fmt::format("invalid type: {}, expected {}", found, f.key == "channel_prefix" ? "a boolean" : "a string"));
      break;
    case Kind::Tracks: fail(fmt::format("invalid type: {}, expected a string", found));
    case Kind::Mixer:
      need_object(Kind::MixerMap, "a map");
      mixer_map_.clear();
      mixer_map_key_ = f.key;
      break;
    case Kind::MixerMap:
      need_object(Kind::MixerTrack, "struct TrackMixerSettings");
      mixer_track_ = TrackMixerSettings{};
      mixer_track_key_ = f.key;
      break;
    case Kind::MixerTrack:
      // Fields 0 and 1 expect a number and 2 and 3 a boolean.
      if (current_field() >= 0) fail(fmt::format("invalid type: {}, expected {}", found, current_field() < 2 ? "f64" : "a boolean"));
      break;
    case Kind::SkipObject:
    case Kind::SkipArray: break;
  }
  // The depth is checked before the push, so the stack never holds more than kMaxJsonDepth frames.
  if (stack_.size() == kMaxJsonDepth) fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  stack_.push_back(Frame{next, {}, 0, {}});
  return true;
}

bool StoreReader::value(const Json& v) {
  if (stack_.empty()) fail(fmt::format("invalid type: {}, expected struct StoredData", decode::describe(v)));
  const Frame& f = stack_.back();
  int field = current_field();
  switch (f.kind) {
    case Kind::Root:
      // At the root, mappings or mixer_settings given as a scalar is a type error; null for
      // selected_id clears the selection; unknown keys are ignored.
      if (field == 0 || field == 2) decode::invalid_type(v, "a map");
      if (field == 1) {
        if (!v.is_null()) decode::invalid_type(v, "a string");
        data_.selected_id.reset();
      }
      return true;
    case Kind::Mappings: decode::invalid_type(v, "struct TrackMapping");
    case Kind::Mapping:
      // id, name and the dates arrive as strings through text_value, so reaching this line with
      // one of them means a non-string value.
      if (field == 3) mapping_.channel_prefix = decode::boolean(v);
      else if (field == 2) decode::invalid_type(v, "a map");
      else if (field >= 0) decode::invalid_type(v, "a string");
      return true;
    case Kind::Tracks: decode::invalid_type(v, "a string");
    case Kind::Mixer: decode::invalid_type(v, "a map");
    case Kind::MixerMap: decode::invalid_type(v, "struct TrackMixerSettings");
    case Kind::MixerTrack:
      // null volume means minus infinity; decode::f64 and decode::boolean enforce the JSON type of
      // the other fields.
      if (field == 0) mixer_track_.volume_db = volume_db_from_json(v);
      if (field == 1) mixer_track_.pan = decode::f64(v);
      if (field == 2) mixer_track_.muted = decode::boolean(v);
      if (field == 3) mixer_track_.soloed = decode::boolean(v);
      return true;
    case Kind::SkipObject:
    case Kind::SkipArray: return true;
  }
  return true;
}

bool StoreReader::text_value(string_t& v) {
  if (stack_.empty()) fail(fmt::format("invalid type: string \"{}\", expected struct StoredData", v));
  Frame& f = stack_.back();
  int field = current_field();
  switch (f.kind) {
    case Kind::Root:
      // A string for mappings or mixer_settings is refused as "a map".
      if (field == 1) data_.selected_id = std::move(v);
      else if (field >= 0) decode::invalid_type(Json(v), "a map");
      return true;
    case Kind::Mapping:
      switch (field) {
        case 0: mapping_.id = std::move(v); break;
        case 1: mapping_.name = std::move(v); break;
        case 4:
        case 5: {
          // Dates are parsed as they arrive, and a bad one fails the whole read.
          auto t = parse_rfc3339(v);
          if (!t) fail(fmt::format("invalid RFC 3339 date-time: \"{}\"", v));
          (field == 4 ? mapping_.created_at : mapping_.modified_at) = *t;
          break;
        }
        case -1: break;
        // A string for tracks or channel_prefix is handed to value() to produce the matching type
        // error.
        default: return value(Json(v));
      }
      return true;
    // The frame's key is moved from, since the next key replaces it.
    case Kind::Tracks: mapping_.tracks.emplace(std::move(f.key), std::move(v)); return true;
    case Kind::SkipObject:
    case Kind::SkipArray: return true;
    default: return value(Json(v));
  }
}

bool StoreReader::end_object() {
  // The frame is moved out before the pop, so the lambda below still reads its seen bits.
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  auto require_all = [&](const auto& fields) {
    for (std::size_t i = 0; i < std::size(fields); ++i)
      if (!(f.seen & (1u << i))) fail(fmt::format("missing field `{}`", fields[i]));
  };
  switch (f.kind) {
    case Kind::Root:
      // Only mappings is required at the root; selected_id and mixer_settings may be absent and
      // keep their defaults.
      if (!(f.seen & 1u)) fail("missing field `mappings`");
      root_done_ = true;
      break;
    case Kind::Mapping:
      // All six mapping fields must be present before the mapping is stored under its key.
      require_all(kMappingFields);
      data_.mappings.emplace(std::move(mapping_key_), std::move(mapping_));
      break;
    // Mixer track fields are all optional, the same as in track_mixer_settings_from_json.
    case Kind::MixerTrack: mixer_map_.emplace(std::move(mixer_track_key_), mixer_track_); break;
    case Kind::MixerMap: data_.mixer_settings.emplace(std::move(mixer_map_key_), std::move(mixer_map_)); break;
    default: break;
  }
  return true;
}

}  // namespace

// sax_parse drives the reader, and every error leaves as a DecodeError thrown from a callback.
StoredData stored_data_from_text(std::string_view text_in) {
  StoreReader reader;
  Json::sax_parse(text_in.begin(), text_in.end(), &reader);
  return reader.take();
}

}  // namespace stemcard
