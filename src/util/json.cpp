/*
 * JSON writing and reading on nlohmann ordered_json, plus UTF-8 checks through GLib. parse_json
 * drives a SAX parse into DomBuilder, which builds the tree in place and limits nesting depth. The
 * builder also tells an optional watch about each level and each key, including whether the key
 * repeats in its object. The dumps replace invalid UTF-8 instead of throwing.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

namespace stemcard {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the float's shortest text and reads it back as a double, so 0.1f is stored as 0.1 rather
// than 0.100000001490116. NaN and infinities, which JSON cannot hold, become null.
Json json_f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

Json json_f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

namespace {

// Builds the DOM from the SAX events. An object's members are appended straight to its
// vector; the key check walks a small object and hashes a large one.
class DomBuilder : public JsonSaxTypes {
 public:
  explicit DomBuilder(const JsonWatch& watch) : watch_(watch) {}
  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object(), Json::parse_event_t::object_start); }
  bool start_array(std::size_t) { return open(Json::array(), Json::parse_event_t::array_start); }
  bool end_object() { return close(Json::parse_event_t::object_end); }
  bool end_array() { return close(Json::parse_event_t::array_end); }
  bool key(string_t& k);
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& e) {
    throw e;
  }

 private:
  using Members = Json::object_t::Container;
  static constexpr std::size_t kWalkedKeys = 16;

  // value points into the parent's storage. It stays valid because a container grows only while it
  // is the innermost open level, never while one of its children is open.
  struct Level {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // large objects only
  };

  static Members& members(Json& object) { return object.get_ref<Json::object_t&>(); }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v);
  bool open(Json v, Json::parse_event_t event) {
    // The limit is checked before placing, so the level that would pass it is never added.
    if (levels_.size() == kMaxJsonDepth)
      throw Json::parse_error::create(101, 0, fmt::format("nesting deeper than {} levels", kMaxJsonDepth), nullptr);
    levels_.push_back(Level{place(std::move(v)), nullptr});
    if (watch_) watch_(event, {}, false);
    return true;
  }
  bool close(Json::parse_event_t event) {
    levels_.pop_back();
    if (watch_) watch_(event, {}, false);
    return true;
  }

  const JsonWatch& watch_;
  Json root_;
  std::vector<Level> levels_;
  Json* member_ = nullptr;  // where the value of the last key goes
};

// Returns where the value now lives. In an object, that is the slot key() just made or reused.
Json* DomBuilder::place(Json v) {
  if (levels_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& parent = *levels_.back().value;
  if (parent.is_array()) {
    auto& items = parent.get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }
  *member_ = std::move(v);
  return member_;
}

// Keys of objects with up to 16 members are found by a linear search. The 17th new key builds a
// hash index from all members, and that index serves the object from then on. A repeated key keeps
// its first position, and its new value replaces the old one.
bool DomBuilder::key(string_t& k) {
  Level& level = levels_.back();
  Members& items = members(*level.value);
  std::size_t at = items.size();
  if (level.index) {
    at = level.index->try_emplace(k, items.size()).first->second;
  } else {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].first == k) {
        at = i;
        break;
      }
    if (at == items.size() && items.size() == kWalkedKeys) {
      level.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < items.size(); ++i) level.index->emplace(items[i].first, i);
      level.index->emplace(k, at);
    }
  }
  const bool repeated = at < items.size();
  if (!repeated) items.emplace_back(k, nullptr);
  member_ = &items[at].second;
  if (watch_) watch_(Json::parse_event_t::key, k, repeated);
  return true;
}

}  // namespace

Json parse_json(std::string_view text, const JsonWatch& watch) {
  DomBuilder builder(watch);
  // Parser errors reach parse_error, which rethrows them, so callers see Json exceptions.
  Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

bool is_valid_utf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), static_cast<gsize>(bytes.size()), nullptr);
}

// Valid input is copied as is; otherwise GLib replaces each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace stemcard
