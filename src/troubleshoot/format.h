#pragma once
// One log event as one line of text.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "troubleshoot/log.h"

namespace stemcard::log {

struct Event {
  Level level;
  std::string_view target;
  // Absent for events that carry no message (their first field then follows two spaces).
  std::optional<std::string_view> message;
  std::span<const Field> fields;
};

// "[LEVEL] target message name=value ...", without a trailing newline.
std::string format_event_line(const Event& event);

// Value texts by kind, appended to out (exposed for the table tests).
void append_field_value(std::string& out, const Field& field);
// Shortest round-trip form: "1.0", "-0.0", "0.0001", "9e-5", "1e16", "NaN", "inf".
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);
// Quoted and escaped debug form of a text (invalid UTF-8 is read as U+FFFD).
void append_debug_text(std::string& out, std::string_view text);

}  // namespace stemcard::log
