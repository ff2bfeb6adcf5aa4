#include "troubleshoot/log.h"

#include <optional>

namespace stemcard::log {

std::atomic<std::uint8_t> g_max_level{0};

namespace detail {
// troubleshoot/pipeline.cpp: hands the event to the installed sink, if any.
void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::initializer_list<Field> fields);
}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (enabled(level)) detail::dispatch(level, target, message, fields);
}

void emit_no_message(Level level, std::string_view target, std::initializer_list<Field> fields) {
  if (enabled(level)) detail::dispatch(level, target, std::nullopt, fields);
}

}  // namespace stemcard::log
