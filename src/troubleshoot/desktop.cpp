/*
 * Wraps the GIO desktop calls: launching a link's default handler, and revealing a file by first
 * calling the file manager's ShowItems over the session bus and, if that fails, the desktop
 * portal's OpenDirectory with a descriptor of the file. Each helper returns an empty string on
 * success or the error text, and releases its GError, variants, descriptor list and bus connection
 * on both success and failure paths.
 */
#include "troubleshoot/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/os_error.h"

namespace stemcard {

namespace {

// Takes ownership of err and frees it; a null err gives "unknown error".
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

GDBusConnection* session_bus(std::string& error) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) error = take_error(err);
  return bus;
}

std::string show_items(GDBusConnection* bus, const std::string& file_uri, int timeout_ms) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri.c_str());
  GError* err = nullptr;
  // Arguments are a one-element list holding the file's URI and an empty second string.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!r) return take_error(err);
  g_variant_unref(r);
  return {};
}

std::string open_directory_portal(GDBusConnection* bus, const std::filesystem::path& file, int timeout_ms) {
  // O_PATH gives a descriptor that names the file without opening it for reading.
  int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  GUnixFDList* fds = g_unix_fd_list_new();
  GError* err = nullptr;
  int index = g_unix_fd_list_append(fds, fd, &err);
  ::close(fd);
  if (index < 0) {
    g_object_unref(fds);
    return take_error(err);
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", index, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      fds, nullptr, nullptr, &err);
  g_object_unref(fds);
  if (!r) return take_error(err);
  g_variant_unref(r);
  return {};
}

}  // namespace

std::string open_uri_with_default_handler(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return take_error(err);
  return {};
}

std::string reveal_in_file_manager(const std::filesystem::path& file, int timeout_ms) {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return error;
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
  if (!uri) {
    // The bus reference from session_bus must be dropped on this early return too.
    g_object_unref(bus);
    return take_error(err);
  }
  std::string file_uri = uri;
  g_free(uri);
  std::string fm_error = show_items(bus, file_uri, timeout_ms);
  std::string result;
  if (!fm_error.empty()) {
    std::string portal_error = open_directory_portal(bus, file, timeout_ms);
    // An error is reported only when both calls fail, joined as "file manager error; portal
    // error".
    if (!portal_error.empty()) result = fmt::format("{}; {}", fm_error, portal_error);
  }
  g_object_unref(bus);
  return result;
}

}  // namespace stemcard
