/*
 * Copies GLib's random UUID text into a std::string and frees the GLib buffer.
 */
#include "util/uuid.h"

#include <glib.h>

namespace stemcard {

std::string random_uuid() {
  gchar* text = g_uuid_string_random();
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace stemcard
