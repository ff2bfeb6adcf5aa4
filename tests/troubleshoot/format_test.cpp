#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "troubleshoot/format.h"

namespace stemcard::log {
namespace {

std::string line(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::initializer_list<Field> fields) {
  return format_event_line(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

TEST(LineFormat, Lines) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {line(Level::Warn, "ui", "main window set_size failed: no window", {}),
       "[WARN] ui main window set_size failed: no window"},
      {line(Level::Error, "stemcard_lib", "x", {}), "[ERROR] stemcard_lib x"},
      {line(Level::Info, "a", "x", {}), "[INFO] a x"},
      {line(Level::Debug, "a", "x", {}), "[DEBUG] a x"},
      {line(Level::Trace, "a", "x", {}), "[TRACE] a x"},
      {line(Level::Warn, "t", "", {}), "[WARN] t "},
      // Text: quoted, nothing escaped.
      {line(Level::Info, "mappings", "saved", {text("name", "Kick \"In\"\\")}),
       "[INFO] mappings saved name=\"Kick \"In\"\\\""},
      // Debug form: quoted and escaped.
      {line(Level::Info, "t", "m", {debug("v", "a\"b\\c\nd\re\tf")}), R"([INFO] t m v="a\"b\\c\nd\re\tf")"},
      {line(Level::Info, "t", "m", {debug("v", std::string_view("\0\x01\x7f", 3))}), R"([INFO] t m v="\0\u{1}\u{7f}")"},
      {line(Level::Info, "t", "m", {debug("v", "a\u00a0b\u200bc\u2028d\u3000e\u00e9f 'g'")}),
       "[INFO] t m v=\"a\\u{a0}b\\u{200b}c\\u{2028}d\\u{3000}e\u00e9f 'g'\""},
      {line(Level::Info, "t", "m", {debug("v", "\xff")}), "[INFO] t m v=\"\uFFFD\""},
      {line(Level::Info, "t", "m", {display("path", "/tmp/a b"), error("error", "No such file (os error 2)")}),
       "[INFO] t m path=/tmp/a b error=No such file (os error 2)"},
      {line(Level::Info, "t", "m", {num("a", -5), num("b", std::uint64_t{18446744073709551615u}), num("c", 0)}),
       "[INFO] t m a=-5 b=18446744073709551615 c=0"},
      {line(Level::Info, "t", "m", {num("a", std::int64_t{-9223372036854775807 - 1})}),
       "[INFO] t m a=-9223372036854775808"},
      {line(Level::Info, "t", "m", {boolean("on", true), boolean("off", false)}), "[INFO] t m on=true off=false"},
      {line(Level::Info, "t", "m", {bytes("raw", std::string_view("\x00\xff\x10", 3)), bytes("none", "")}),
       "[INFO] t m raw=[00 ff 10] none=[]"},
      {line(Level::Info, "t", "m", {f64("gain", 1.0), f32("pan", 0.1f)}), "[INFO] t m gain=1.0 pan=0.1"},
      // No message: the space after the target stays, so two spaces precede the first field.
      {line(Level::Info, "ui::action", std::nullopt, {text("action", "play"), num("count", 2)}),
       "[INFO] ui::action  action=\"play\" count=2"},
      // The field named message is the message, never a field of its own.
      {line(Level::Info, "t", std::nullopt, {num("a", 1), text("message", "hello \"x\"")}), "[INFO] t hello \"x\" a=1"},
      {line(Level::Info, "t", std::nullopt, {debug("message", "q\"")}), R"([INFO] t "q\"")"},
      {line(Level::Info, "t", std::nullopt, {display("message", "bare")}), "[INFO] t bare"},
      {line(Level::Info, "t", "given", {text("message", "dropped"), num("n", 1)}), "[INFO] t given n=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

std::string fmt64(double v) {
  std::string s;
  append_float(s, v);
  return s;
}
std::string fmt32(float v) {
  std::string s;
  append_float(s, v);
  return s;
}

TEST(LineFormat, FloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {9e-5, "9e-5"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {12345678.0, "12345678.0"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt64(c.v), c.want) << c.want;

  EXPECT_EQ(fmt32(0.1f), "0.1");
  EXPECT_EQ(fmt32(1e-5f), "1e-5");
  EXPECT_EQ(fmt32(16777216.0f), "16777216.0");
  EXPECT_EQ(fmt32(-0.0f), "-0.0");
  EXPECT_EQ(fmt32(3.4028235e38f), "3.4028235e38");
}

TEST(LineFormat, DroppedEventEvaluatesNothing) {
  int calls = 0;
  auto costly = [&] {
    ++calls;
    return std::string("x");
  };
  // TRACE never passes any filter, installed or not.
  LOG_TRACE("t", costly(), log::text("f", costly()));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace stemcard::log
