// A stand-in for the desktop's file manager and portal on a private session bus.
//   fake_file_manager RECORD_FILE FILE_MANAGER_MODE PORTAL_MODE
// FILE_MANAGER_MODE: ok | fail | hang | absent; PORTAL_MODE: ok | absent.
// Each call is appended to RECORD_FILE as one line; "ready" is printed once every
// requested name is owned.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

const char* g_record = nullptr;
std::string g_fm_mode;
int g_pending_names = 0;

const char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";
const char kPortalXml[] =
    "<node><interface name='org.freedesktop.portal.OpenURI'>"
    "<method name='OpenDirectory'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='h' name='fd' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "</interface></node>";

void record(const std::string& line) {
  FILE* f = std::fopen(g_record, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void on_file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_fm_mode == "hang") {
    record("ShowItems (no answer)");
    g_object_ref(invocation);  // never answered
    return;
  }
  if (g_fm_mode == "fail") {
    record("ShowItems (failed)");
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the file manager cannot show it");
    return;
  }
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) record(std::string("ShowItems ") + uri);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_portal_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  gint32 index = -1;
  const gchar* parent = nullptr;
  g_variant_get(params, "(&sh@a{sv})", &parent, &index, nullptr);
  GDBusMessage* msg = g_dbus_method_invocation_get_message(invocation);
  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(msg);
  std::string target = "(no fd)";
  if (fds && index >= 0) {
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n > 0) target.assign(buf, static_cast<std::size_t>(n));
    close(fd);
  }
  record("OpenDirectory " + target);
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  if (--g_pending_names == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake_file_manager: could not own %s\n", name);
  _exit(3);
}

void export_object(GDBusConnection* bus, const char* xml, const char* path, GDBusInterfaceMethodCallFunc fn) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static GDBusInterfaceVTable vtables[2];
  static int used = 0;
  GDBusInterfaceVTable* vt = &vtables[used++];
  vt->method_call = fn;
  g_dbus_connection_register_object(bus, path, info->interfaces[0], vt, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_file_manager RECORD_FILE ok|fail|hang|absent ok|absent\n");
    return 2;
  }
  g_record = argv[1];
  g_fm_mode = argv[2];
  std::string portal = argv[3];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    std::fprintf(stderr, "fake_file_manager: no session bus\n");
    return 1;
  }
  bool fm = g_fm_mode != "absent";
  bool portal_on = portal == "ok";
  g_pending_names = (fm ? 1 : 0) + (portal_on ? 1 : 0);
  if (fm) {
    export_object(bus, kFileManagerXml, "/org/freedesktop/FileManager1", on_file_manager_call);
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                 on_name_lost, nullptr, nullptr);
  }
  if (portal_on) {
    export_object(bus, kPortalXml, "/org/freedesktop/portal/desktop", on_portal_call);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_name_acquired, on_name_lost, nullptr, nullptr);
  }
  if (g_pending_names == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
