#pragma once
#include <string>
#include <system_error>

namespace stemcard {

// The program's one form for system errors: "{text} (os error {n})".
std::string os_error_text(int err);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }
// errno of the calling thread, formatted.
std::string last_os_error();

}  // namespace stemcard
