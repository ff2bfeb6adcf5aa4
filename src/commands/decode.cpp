/*
 * Converts JSON values into typed arguments and records, throwing DecodeError with fixed texts
 * built from describe() of the offending value. Each scalar reader checks the JSON kind first
 * (invalid type) and then the range (invalid value). RecordReader finds fields by name in an
 * object or by position in an array, and parse_strict parses text and refuses the first repeated
 * object key.
 */
#include "commands/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace stemcard::decode {
namespace {

// Positional (never exponent) shortest form, with ".0" for whole values.
std::string float_text(double d) {
  // Fixed notation keeps large values positional: 1e21 prints as 1000000000000000000000.0, 1.5 as
  // 1.5, and 2.0 as 2.0 once the suffix is added.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Only the quote, backslash, newline, carriage return and tab are escaped; every other byte is
// copied unchanged.
std::string string_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Signed and unsigned integers print alike, and any kind not listed, such as binary, reads as unit
// value.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", string_debug(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

void invalid_type(const Json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

void invalid_value(const Json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

std::string string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_string(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return string(*v);
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// -1 is an invalid value and 1.5 an invalid type, giving "invalid type: floating point `1.5`,
// expected usize".
std::uint64_t usize(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) invalid_value(v, "usize");
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  invalid_type(v, "usize");
}

std::uint32_t u32(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // The range is checked against the kind actually stored, then the value is read as a signed
    // 64-bit integer, which holds every accepted value; 4294967296 is an invalid value.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                               : (v.get<std::int64_t>() < 0 ||
                                  v.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()))
      invalid_value(v, "u32");
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  invalid_type(v, "u32");
}

double f64(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

float f32(const Json& v) {
  // Read as a double and narrowed, so precision beyond float is dropped.
  if (!v.is_number()) invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

std::vector<std::string> string_list(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first non-string element throws, and the message describes that element rather than the
  // list.
  for (const auto& e : v) out.push_back(string(e));
  return out;
}

std::string enum_variant(const Json& v, std::string_view type_name, const std::vector<std::string_view>& variants) {
  if (!v.is_string()) invalid_type(v, fmt::format("enum {}", type_name));
  const auto& s = v.get_ref<const std::string&>();
  // Matching is exact and case-sensitive.
  for (auto var : variants)
    if (s == var) return s;
  std::string expected;
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  throw DecodeError(fmt::format("unknown variant `{}`, expected {}", s, expected));
}

RecordReader::RecordReader(const Json& v, std::string_view struct_name, std::vector<std::string_view> fields)
    : v_(v), fields_(std::move(fields)) {
  // Only objects and arrays are records; v_ is a reference, so the Json passed in must outlive the
  // reader.
  if (!v.is_object() && !v.is_array()) invalid_type(v, fmt::format("struct {}", struct_name));
}

const Json* RecordReader::get(std::string_view field) const {
  if (v_.is_object()) {
    auto it = v_.find(std::string(field));
    return it == v_.end() ? nullptr : &*it;
  }
  // In array form a field's position in fields_ is its index; a listed field past the array's end,
  // or a field not listed, is absent.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == field) return i < v_.size() ? &v_[i] : nullptr;
  return nullptr;
}

const Json& RecordReader::require(std::string_view field) const {
  const Json* p = get(field);
  if (!p) throw DecodeError(fmt::format("missing field `{}`", field));
  return *p;
}

Json parse_strict(std::string_view text) {
  std::string duplicate;
  // Only the first repeated key is kept, so the message names the earliest duplicate.
  auto watch = [&](Json::parse_event_t, const std::string& key, bool repeated) {
    if (repeated && duplicate.empty()) duplicate = key;
  };
  Json out;
  try {
    out = parse_json(text, watch);
  } catch (const Json::exception& e) {
    throw DecodeError(e.what());
  }
  // The duplicate check runs after a complete parse, so a syntax error anywhere is reported
  // instead of a duplicate key.
  if (!duplicate.empty()) throw DecodeError(fmt::format("duplicate field `{}`", duplicate));
  return out;
}

}  // namespace stemcard::decode
