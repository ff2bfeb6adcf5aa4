#pragma once
// Argument and record decoding with the program's fixed message texts:
//   "invalid type: {found}, expected {kind}" / "invalid value: {found}, expected {kind}"
// found: `null`-style descriptions ("boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map"); kind: "a string", "a boolean", "usize", "u32", "f64",
// "f32", "a sequence", or a record's "struct Name".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace stemcard::decode {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Description of a JSON value as it appears after "invalid type: ".
std::string describe(const Json& v);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);
[[noreturn]] void invalid_value(const Json& v, std::string_view expected);

std::string string(const Json& v);
std::optional<std::string> optional_string(const Json* v);  // missing or null: none
bool boolean(const Json& v);
std::uint64_t usize(const Json& v);
std::uint32_t u32(const Json& v);
double f64(const Json& v);
float f32(const Json& v);
std::vector<std::string> string_list(const Json& v);

// A unit-variant enumeration given as a text. `type_name` names the enum in the
// invalid-type text ("expected enum Theme"); variants are listed in the unknown-variant text:
// "unknown variant `x`, expected one of `a`, `b`, `c`" (two: "expected `a` or `b`").
std::string enum_variant(const Json& v, std::string_view type_name, const std::vector<std::string_view>& variants);

// Strict record reader: a record comes as an object (unknown keys ignored, a duplicate key
// of a known field refused only where the caller parsed with duplicate detection) or as an
// array in field order.
class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view struct_name, std::vector<std::string_view> fields);
  // The field's value, or nullptr when absent (array form: past the end).
  const Json* get(std::string_view field) const;
  // The field's value; "missing field `x`" when absent.
  const Json& require(std::string_view field) const;

 private:
  const Json& v_;
  std::vector<std::string_view> fields_;
};

// Parses text, refusing duplicate object keys with "duplicate field `x`" (at any depth).
// Other syntax errors throw DecodeError with the parser's message.
Json parse_strict(std::string_view text);

}  // namespace stemcard::decode
