#include "lib/environment.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/json.h"
#include "util/os_error.h"
#include "util/panic.h"

namespace stemcard {

namespace {
void set_var(const char* name, const char* value) {
  if (setenv(name, value, 1) != 0)
    panic(fmt::format("failed to set environment variable {}={}: {}", name, value, os_error_text(errno)));
}
}  // namespace

void prepare_environment() {
  set_var("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // A value that is not UTF-8 cannot be read as text: it counts as absent.
  const char* gsk = std::getenv("GSK_RENDERER");
  if (gsk == nullptr || !is_valid_utf8(gsk)) set_var("GSK_RENDERER", "cairo");
}

}  // namespace stemcard
