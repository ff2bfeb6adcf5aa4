// Placeholder sink until the pipeline lands: events are accepted and dropped.
#include "troubleshoot/log.h"

namespace stemcard::log {

std::atomic<std::uint8_t> g_max_level{0};

void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
void emit_no_message(Level, std::string_view, std::initializer_list<Field>) {}

}  // namespace stemcard::log
