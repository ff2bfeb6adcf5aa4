/*
 * Checks the decode helpers, which test a JSON value against an expected type and throw
 * DecodeError with fixed wording. describe names each JSON kind. Typed getters, enum_variant and
 * parse_strict build their messages from it. The tables compare whole messages, so any change in
 * wording breaks them.
 */
#include <gtest/gtest.h>

#include "commands/decode.h"

using stemcard::Json;
namespace decode = stemcard::decode;

namespace {
// Returns the DecodeError message, or "<no error>" so that a missing throw shows as a mismatched
// string. Other exceptions escape.
std::string err_of(auto&& fn) {
  try {
    fn();
  } catch (const decode::DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}
}  // namespace

TEST(Decode, FoundDescriptions) {
  struct Case {
    Json v;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(5), "integer `5`"},
      {Json(-1), "integer `-1`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(48000.0), "floating point `48000.0`"},
      {Json("x"), "string \"x\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode::describe(c.v), c.text);
}

TEST(Decode, KindsAndMessages) {
  struct Case {
    std::function<void()> fn;
    const char* msg;
  } cases[] = {
      {[] { decode::string(Json(5)); }, "invalid type: integer `5`, expected a string"},
      {[] { decode::boolean(Json("true")); }, "invalid type: string \"true\", expected a boolean"},
      {[] { decode::usize(Json(-1)); }, "invalid value: integer `-1`, expected usize"},
      {[] { decode::usize(Json(1.5)); }, "invalid type: floating point `1.5`, expected usize"},
      {[] { decode::u32(Json(4294967296ull)); }, "invalid value: integer `4294967296`, expected u32"},
      {[] { decode::f64(Json("1")); }, "invalid type: string \"1\", expected f64"},
      {[] { decode::string_list(Json::object()); }, "invalid type: map, expected a sequence"},
      {[] { decode::string_list(Json::array({"a", 5})); }, "invalid type: integer `5`, expected a string"},
      {[] { decode::enum_variant(Json("ch4"), "ChannelLayout", {"auto", "ch8", "ch16", "ch32"}); },
       "unknown variant `ch4`, expected one of `auto`, `ch8`, `ch16`, `ch32`"},
      {[] { decode::enum_variant(Json("blue"), "Theme", {"dark", "light"}); },
       "unknown variant `blue`, expected `dark` or `light`"},
      {[] { decode::parse_strict(R"({"a":1,"b":{"c":1,"c":2}})"); }, "duplicate field `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(c.fn), c.msg);
  // 4294967295 is the largest value u32 accepts. One more is refused above.
  EXPECT_EQ(decode::u32(Json(4294967295ull)), 4294967295u);
  // f32 accepts an integer JSON value.
  EXPECT_FLOAT_EQ(decode::f32(Json(2)), 2.0f);
}
