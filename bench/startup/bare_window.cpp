// The baseline of the start-up benchmark: a bare GTK 3 + WebKitGTK window that loads a
// one-line page from a custom scheme, which calls back once; the answer ends the process.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

// A page whose script posts 'ping' to the handler named cb and waits for the reply.
static const char kPage[] =
    "<script>webkit.messageHandlers.cb.postMessage('ping').then(function(){});</script>";

static void on_request(WebKitURISchemeRequest* request, gpointer) {
  // sizeof kPage - 1 leaves out the terminating NUL; the data is static, so no free function is
  // given.
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, s, sizeof kPage - 1, "text/html");
  g_object_unref(s);
}

// Replies pong, prints the CLOCK_MONOTONIC time in nanoseconds after a marker (12 s and 5 ns print
// as 12000000005), flushes stdout by hand because _exit skips stdio buffers, and ends the process
// at once.
static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::printf("STEMCARD_FIRST_REPLY %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
  _exit(0);
}

int main() {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_request, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The signal detail ::cb must match the name registered on the next line, or the reply callback
  // is never reached.
  g_signal_connect(ucm, "script-message-with-reply-received::cb", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "cb", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 820, 810);
  gtk_container_add(GTK_CONTAINER(win), view);
  // The bare scheme is served by on_request, which is registered on the context above.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
