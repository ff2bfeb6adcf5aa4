#pragma once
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

// Replace invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace stemcard
