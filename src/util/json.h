#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace stemcard {

// Key order is part of every reply, event and stored file.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& value);
// Pretty text with the given indent, same UTF-8 rule.
std::string dump_json_pretty(const Json& value, int indent = 2);

// A 32-bit float as the JSON number that prints in its shortest form
// (0.1f as 0.1, not 0.10000000149011612). Non-finite values become null.
Json json_f32(float v);
// Non-finite doubles become null.
Json json_f64(double v);

// The value types every SAX handler of nlohmann's parser names.
struct JsonSaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Told of each object or array that opens or closes and of each key, in document order;
// `repeated` marks a key that the same object already holds.
using JsonWatch = std::function<void(Json::parse_event_t event, const std::string& key, bool repeated)>;

// How deep objects and arrays of a file the program reads may nest. Each level of a DOM costs
// some eighty bytes for one byte of text; no file of ours nests more than a few levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON value (nothing but white space after it) into a DOM that keeps keys in
// document order. A key given twice keeps its first place and takes its last value, as
// nlohmann's own parser does, but costs a hash look-up rather than a walk over every earlier
// key of the object: an object of a million keys parses in time that follows its text.
// Bad syntax throws Json::parse_error with nlohmann's own message, nesting deeper than
// kMaxJsonDepth one that says so.
Json parse_json(std::string_view text, const JsonWatch& watch = nullptr);

// Replace invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace stemcard
