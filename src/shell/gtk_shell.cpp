/*
 * Runs the GTK application that shows the program's pages in WebKit views and implements ShellApi
 * for the core. run sets up application actions, termination signals, shortcuts and a web context
 * that serves the app scheme from the asset table; activation then creates the main window and
 * runs the setup hook. Each Window record, keyed by label in windows_, holds a view whose injected
 * page script messages on_page_message, which routes calls to commands. GtkReply carries each
 * answer back, either as the message's return value or later by a reply script found by window
 * serial and call id. Other threads reach GTK only through post_main's queue, drained by an idle
 * callback.
 */
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/gtk_builtins.h"
#include "shell/gtk_drag_drop.h"
#include "shell/logic/assets.h"
#include "shell/logic/ipc.h"
#include "shell/logic/permissions.h"
#include "troubleshoot/log.h"
#include "util/panic.h"

namespace stemcard {

namespace {

class GtkShell;

// Owned by windows_ and freed by forget from the window's destroy handler, so every signal handler
// holding a pointer to it is disconnected first.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkShell* shell = nullptr;
  std::unique_ptr<FileDropTarget> file_drop;
  // The size last requested through set_window_size, 0 before that; center_window prefers it over
  // the size GTK reports.
  double last_w = 0, last_h = 0;
  // Unique for the process: a reply never reaches a later window that took the same label.
  std::uint64_t serial = 0;
};

// Adds the leading slash when it is missing: "?view=x" becomes the origin plus "/?view=x", and ""
// becomes the origin plus "/".
std::string app_url(std::string_view page) {
  std::string p(page);
  if (p.empty() || p[0] != '/') p = "/" + p;
  return std::string(kAppOrigin) + p;
}

// The origin must be followed by the end or by '/', '?' or '#', so a URI that merely begins with
// the origin text and continues with more host characters is not ours. Null gives false.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  if (!u.starts_with(kAppOrigin)) return false;
  u.remove_prefix(kAppOrigin.size());
  return u.empty() || u[0] == '/' || u[0] == '?' || u[0] == '#';
}

// Only these schemes go to the desktop's handler; any other refused navigation is dropped.
bool is_external_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

class GtkShell final : public ShellApi {
 public:
  // Must be built on the thread that will run GTK, since that thread's id becomes the main thread
  // for on_main_thread.
  GtkShell(const AppContext& ctx, ShellHooks hooks) : ctx_(ctx), hooks_(std::move(hooks)), key_(make_channel_key()) {
    main_thread_ = std::this_thread::get_id();
  }

  int run();

  // ---- ShellApi ----
  bool emit(std::string_view event, const Json& payload) override {
    // The name is checked on the calling thread, so a refusal is reported at once; once queued the
    // event counts as delivered even if no window shows our pages.
    if (!valid_event_name(event)) return false;
    std::string script = event_delivery_script(key_, event, dump_json(payload));
    // The payload is serialised once here and the same script goes to every window.
    post_main([this, script = std::move(script)] {
      for (auto& [label, w] : windows_) {
        // Views that have left our pages never receive a script carrying the channel key.
        if (!is_app_uri(webkit_web_view_get_uri(w->view))) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
    return true;
  }

  // Unlike emit, runs at once and for one window, so it is only for the main thread; the drop
  // target uses it.
  void emit_to(Window* w, std::string_view event, const Json& payload) {
    std::string script = event_delivery_script(key_, event, dump_json(payload));
    if (!is_app_uri(webkit_web_view_get_uri(w->view))) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void post_main(std::function<void()> fn) override {
    // drain_scheduled_ lets one idle source serve everything queued before it runs. drain_queue
    // clears the flag under the same mutex, so a post that races with a drain schedules a new
    // idle.
    bool schedule = false;
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(fn));
      if (!drain_scheduled_) {
        drain_scheduled_ = true;
        schedule = true;
      }
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_queue, this, nullptr);
  }

  PathResult resource_dir() override {
    char buf[4096];
    // readlink does not terminate the text, hence the spare byte and buf[n] = 0 below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {std::nullopt, "cannot resolve the executable's folder"};
    buf[n] = 0;
    return {std::filesystem::path(buf).parent_path(), {}};
  }

  bool has_window(std::string_view label) override { return find(label) != nullptr; }

  std::optional<MonitorInfo> window_monitor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    return monitor_info(m);
  }

  std::optional<WindowGeometry> window_geometry(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // A scale of 0 or less is reported as a failed query instead of zero sizes.
    if (scale <= 0) return std::nullopt;
    int iw = 0, ih = 0, ox = 0, oy = 0;
    gtk_window_get_size(w->window, &iw, &ih);
    gtk_window_get_position(w->window, &ox, &oy);
    // GTK's size and position are logical: 800×600 at (100, 50) with scale 2 reports 1600×1200 at
    // (200, 100).
    return WindowGeometry{static_cast<double>(scale), iw * scale, ih * scale, ox * scale, oy * scale};
  }

  std::optional<MonitorInfo> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return monitor_info(m);
  }

  std::string set_window_size(std::string_view label, double width, double height) override {
    Window* w = find(label);
    if (!w) return "window not found";
    // The values are passed to GTK as logical units, truncated toward zero and at least 1 each.
    int iw = std::max(1, static_cast<int>(width)), ih = std::max(1, static_cast<int>(height));
    gtk_window_resize(w->window, iw, ih);
    w->last_w = iw;
    w->last_h = ih;
    return {};
  }

  std::string center_window(std::string_view label) override {
    Window* w = find(label);
    if (!w) return "window not found";
    // Falls back to the primary monitor when the window is not on any monitor yet.
    std::optional<MonitorInfo> m = window_monitor(label);
    if (!m) m = primary_monitor();
    if (!m) return "no monitor";
    int cw = 0, ch = 0;
    gtk_window_get_size(w->window, &cw, &ch);
    if (w->last_w > 0) {
      cw = static_cast<int>(w->last_w);
      ch = static_cast<int>(w->last_h);
    }
    // The work area comes back in GDK's logical coordinates.
    int ax = static_cast<int>(m->x / m->scale), ay = static_cast<int>(m->y / m->scale);
    int aw = static_cast<int>(m->width / m->scale), ah = static_cast<int>(m->height / m->scale);
    // A work area 3840 wide at x 0 with scale 2 is 1920 logical, so an 800-wide window moves to x
    // 560. max(0, …) keeps a window larger than the area at the area's top-left corner.
    gtk_window_move(w->window, ax + std::max(0, (aw - cw) / 2), ay + std::max(0, (ah - ch) / 2));
    return {};
  }

  std::string open_window(const WindowSpec& spec) override {
    // Labels are unique; an existing label is an error and that window is left alone.
    if (find(spec.label)) return fmt::format("a window labelled `{}` already exists", spec.label);
    // Under automation every window is one the driver can reach.
    create_window(spec, hooks_.automation ? create_view(true) : nullptr);
    return {};
  }

  std::string focus_window(std::string_view label) override {
    Window* w = find(label);
    if (!w) return "window not found";
    gtk_window_present(w->window);
    return {};
  }

  std::string close_window(std::string_view label) override {
    Window* w = find(label);
    if (!w) return "window not found";
    // Closing goes through GTK's normal close path; the record goes only when the destroy handler
    // runs, so has_window can stay true until then.
    gtk_window_close(w->window);
    return {};
  }

  std::string set_menu(const MenuBar& bar) override;

  // ---- internals used by the C callbacks ----
  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Window* find_by_serial(std::uint64_t serial) {
    // Linear scan; serials are unique in the process, so at most one window matches.
    for (auto& [l, w] : windows_)
      if (w->serial == serial) return w.get();
    return nullptr;
  }
  void deliver_reply(std::uint64_t window_serial, const std::string& call_id, const std::string& envelope);
  Window* create_window(const WindowSpec& spec, WebKitWebView* automation_view);
  WebKitWebView* create_view(bool automation);
  void on_page_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void run_menu_item(const std::string& id) {
    // The id is the Custom menu item's; nothing happens without a menu hook.
    if (hooks_.menu_event) hooks_.menu_event(*this, id);
  }
  // Erasing deletes the Window, so callers must not touch w afterwards.
  void forget(Window* w) { windows_.erase(w->label); }
  GtkApplication* app() { return app_; }
  const AppContext& ctx() const { return ctx_; }
  const ShellHooks& hooks() const { return hooks_; }

  static gboolean drain_queue(gpointer self);
  static void on_activate(GtkApplication* app, gpointer self);

 private:
  // GDK's work area and geometry are logical and are scaled to physical pixels: a 1920×1080 work
  // area at scale 2 reports 3840×2160.
  static std::optional<MonitorInfo> monitor_info(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    double scale = gdk_monitor_get_scale_factor(m);
    if (scale <= 0) scale = 1;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    return MonitorInfo{static_cast<int>(r.x * scale),     static_cast<int>(r.y * scale),
                       static_cast<int>(r.width * scale), static_cast<int>(r.height * scale),
                       scale,                             static_cast<int>(g.width * scale),
                       static_cast<int>(g.height * scale)};
  }
  void attach_menu(Window* w);

  const AppContext& ctx_;
  ShellHooks hooks_;
  std::string key_;
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMenuModel* menu_model_ = nullptr;
  // Keyed by label; emit and set_menu walk it in label order.
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  // Guarded by queue_mu_, like queue_.
  bool drain_scheduled_ = false;
  // Numbers the extra windows the automation driver asks for: automation-1, automation-2 and so
  // on.
  int automation_windows_ = 0;
  std::uint64_t next_window_serial_ = 1;
  // Set once the main window's view has been handed to the automation driver.
  bool automation_main_handed_out_ = false;

  friend WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer);
  friend void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
};

// ---- replies -------------------------------------------------------------------------

// Answers one page call exactly once, on the main thread.
// An answer ready while WebKit's message handler still runs (every main-thread command)
// goes back as the message's own reply, built in the script context WebKit lent for the
// handler. Any later answer (a task, a dialog) cannot use that context: WebKit drops it
// after a while without use, and a reply that kept it alive then destroyed its virtual
// machine from inside whatever answered. So the message is acknowledged with null when the
// handler ends, nothing of WebKit's script objects is kept, and the answer reaches the
// page later by the reply script, keyed by the call's id.
class GtkReply final : public ReplyHandle {
 public:
  // Takes its own reference on WebKit's reply object; handler_ctx is borrowed and used only while
  // the handler runs.
  GtkReply(GtkShell* shell, std::uint64_t window_serial, std::string call_id, JSCContext* handler_ctx,
           WebKitScriptMessageReply* message_reply)
      : shell_(shell),
        window_serial_(window_serial),
        call_id_(std::move(call_id)),
        handler_ctx_(handler_ctx),
        message_reply_(webkit_script_message_reply_ref(message_reply)) {}
  ~GtkReply() override {
    if (message_reply_) webkit_script_message_reply_unref(message_reply_);  // the handler never ended for it
    if (!answered_) {
      // Never answered (cannot happen by construction); the page's call still settles.
      shell_->post_main([shell = shell_, serial = window_serial_, id = call_id_] {
        shell->deliver_reply(serial, id, reply_envelope(false, "\"no reply\""));
      });
    }
  }

  // Main thread, when WebKit's handler returns: a call not answered by now is acknowledged,
  // and its answer will come through deliver_reply.
  void end_handler() {
    // Already answered inside the handler or already acknowledged: nothing left to settle.
    if (!message_reply_) return;
    JSCValue* ack = jsc_value_new_null(handler_ctx_);
    // Returning null settles WebKit's message; the real answer then comes through deliver_reply.
    webkit_script_message_reply_return_value(message_reply_, ack);
    g_object_unref(ack);
    release_message_reply();
  }

  void reply(bool ok, std::string json_text) override {
    // Only the first answer counts; later ones, from any thread, are dropped.
    if (answered_.exchange(true)) return;
    std::string envelope = reply_envelope(ok, json_text);
    // A non-zero reply_delay_ms hook always takes the delayed route, even for answers ready inside
    // the handler.
    unsigned delay = shell_->hooks().reply_delay_ms;
    if (delay == 0 && shell_->on_main_thread() && message_reply_) {
      // Still inside WebKit's handler (message_reply_ is only touched on the main thread).
      JSCValue* v = jsc_value_new_string(handler_ctx_, envelope.c_str());
      webkit_script_message_reply_return_value(message_reply_, v);
      g_object_unref(v);
      release_message_reply();
      after_first_reply(shell_);
      return;
    }
    // Captures plain values only, so it stays valid after this handle is gone; the window is
    // looked up again by serial at delivery.
    auto answer = [shell = shell_, serial = window_serial_, id = call_id_, envelope = std::move(envelope)] {
      shell->deliver_reply(serial, id, envelope);
      after_first_reply(shell);
    };
    if (delay) {
      // Hops to the main thread, then waits delay milliseconds on a one-shot GLib timer; the heap
      // copy of answer is freed by the timer callback after its single run.
      shell_->post_main([delay, answer = std::move(answer)]() mutable {
        auto* fn = new std::function<void()>(std::move(answer));
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay, +[](gpointer p) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          run_guarded(*f);
          return G_SOURCE_REMOVE;
        }, fn, nullptr);
      });
    } else if (shell_->on_main_thread()) {
      // On the main thread after the handler has ended, the answer is delivered at once, without a
      // trip through the queue.
      answer();
    } else {
      // From other threads the answer waits in the main-thread queue, FIFO with events.
      shell_->post_main(std::move(answer));
    }
  }

 private:
  void release_message_reply() {
    // Afterwards both pointers are null, which reply and end_handler test before using them.
    webkit_script_message_reply_unref(message_reply_);
    message_reply_ = nullptr;
    handler_ctx_ = nullptr;
  }
  static void after_first_reply(GtkShell* shell) {
    // Only under the exit_after_first_reply hook: prints CLOCK_MONOTONIC time in nanoseconds (12 s
    // and 5 ns prints 12000000005), flushes stdout and ends the process at once with _exit,
    // skipping destructors and exit handlers.
    if (!shell->hooks().exit_after_first_reply) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("STEMCARD_FIRST_REPLY %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
    _exit(0);
  }

  GtkShell* shell_;
  std::uint64_t window_serial_;
  std::string call_id_;
  // Atomic because reply may be called from any thread.
  std::atomic<bool> answered_{false};
  // Both only while WebKit's handler runs (main thread); never referenced past it.
  JSCContext* handler_ctx_;
  WebKitScriptMessageReply* message_reply_;
};

// Resolves the calling window by label at call time; an unknown label gives a null window, which
// run_builtin answers as unsupported for window commands.
class Builtins final : public BuiltinCommands {
 public:
  explicit Builtins(GtkShell* s) : shell_(s) {}
  void call(std::string_view command, const Json& args, std::string_view window_label,
            std::shared_ptr<ReplyHandle> reply) override {
    Window* w = shell_->find(window_label);
    run_builtin({command, args, w ? w->window : nullptr, shell_->ctx(), std::move(reply)});
  }

 private:
  GtkShell* shell_;
};

// ---- main-thread queue ----------------------------------------------------------------

gboolean GtkShell::drain_queue(gpointer p) {
  // Takes the whole queue under the lock and runs it outside, so a queued function may post again;
  // that work goes into a new batch behind a new idle source.
  auto* self = static_cast<GtkShell*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mu_);
    batch.swap(self->queue_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) run_guarded(fn);
  // One-shot; post_main schedules the next drain.
  return G_SOURCE_REMOVE;
}

// ---- scheme --------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* shell = static_cast<GtkShell*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResult r = resolve_asset(*shell->ctx().assets, uri ? uri : "");
  // A missing asset fails the load with G_IO_ERROR_NOT_FOUND carrying the resolver's text.
  if (!r.response) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body moves onto the heap and GBytes owns it through the free function, so WebKit reads it
  // without a copy; it is deleted when the last GBytes reference goes.
  std::string* body = new std::string(std::move(r.response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Every served asset is answered 200 with the resolver's MIME type.
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, r.response->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The local references are dropped once WebKit holds the response.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation and windows -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Response and other decisions return FALSE and keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only navigations to our own pages go ahead; a new-window request is refused even for our
  // pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every webview stays on our pages: web and mail links go to the desktop's handler.
  webkit_policy_decision_ignore(decision);
  // Only http(s), mailto and tel links started by a user gesture reach the desktop's handler;
  // other refused navigations are simply dropped, and the handler's error text is not reported.
  if (uri && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) open_with_desktop(uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Page-made windows are refused.
  return nullptr;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* w = static_cast<Window*>(user_data);
  // Returning TRUE tells WebKit this handler takes charge of the reply.
  w->shell->on_page_message(w, value, reply);
  return TRUE;
}

void GtkShell::on_page_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // A message that is not a string gives an empty body.
  std::string body;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    body = s ? s : "";
    g_free(s);
  }
  // Whether the view shows our page is checked again for every message, not remembered from the
  // load.
  PageOrigin origin{w->label, is_app_uri(webkit_web_view_get_uri(w->view))};
  // Lives on the stack for this one routing call.
  Builtins builtins(this);
  std::uint64_t serial = w->serial;
  JSCContext* ctx = jsc_value_get_context(value);
  std::shared_ptr<GtkReply> made;
  // Any reply handle route_page_message asks for is kept in made, so the handler's end can be
  // signalled below.
  route_page_message(body, key_, origin, this, builtins, [&](std::string call_id) {
    made = std::make_shared<GtkReply>(this, serial, std::move(call_id), ctx, reply);
    return made;
  });
  // An answer given during routing has already used the message reply; otherwise this acknowledges
  // with null.
  if (made) made->end_handler();
}

void GtkShell::deliver_reply(std::uint64_t window_serial, const std::string& call_id, const std::string& envelope) {
  if (call_id.empty()) return;  // not a call of our page script: nobody waits for it
  Window* w = find_by_serial(window_serial);
  // The window may be gone, or its view may have left our pages since the call.
  if (!w || !is_app_uri(webkit_web_view_get_uri(w->view))) return;
  // The script carries the channel key and is built anew for each answer.
  std::string script = reply_delivery_script(key_, call_id, envelope);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- menu ----------------------------------------------------------------------------

struct EditAction {
  const char* name;
  const char* command;
};
// The names double as the per-window "win." action names bound in create_window, which the menu
// and shortcuts use.
const EditAction kEditActions[] = {
    {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// Runs the matching WebKit editing command on this window's own view.
void on_edit_action(GSimpleAction* action, GVariant*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  const char* name = g_action_get_name(G_ACTION(action));
  for (const auto& e : kEditActions)
    if (g_strcmp0(e.name, name) == 0) webkit_web_view_execute_editing_command(w->view, e.command);
}

// Builds one GMenu tree in which Separator items split a submenu into sections. Custom items
// activate "app.menu-item" with their id as the string parameter, which run forwards to the menu
// hook; Quit maps to app.quit and edit items to the per-window actions. The new model replaces the
// old one, every open window's menubar is rebuilt, and windows created later get it in
// create_window. Always returns "".
std::string GtkShell::set_menu(const MenuBar& bar) {
  GMenu* root = g_menu_new();
  for (const auto& sub : bar.submenus) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    for (const auto& item : sub.items) {
      using K = MenuItem::Kind;
      const char* label = nullptr;
      std::string action;
      switch (item.kind) {
        case K::Custom: {
          GMenuItem* mi = g_menu_item_new(item.label.c_str(), nullptr);
          g_menu_item_set_action_and_target_value(mi, "app.menu-item", g_variant_new_string(item.id.c_str()));
          g_menu_append_item(section, mi);
          g_object_unref(mi);
          continue;
        }
        case K::Separator:
          // The finished section goes into the menu and a fresh one collects the items after the
          // separator; a trailing separator leaves an empty last section.
          g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
          g_object_unref(section);
          section = g_menu_new();
          continue;
        case K::Quit: label = "_Quit"; action = "app.quit"; break;
        case K::Undo: label = "Undo"; action = "win.undo"; break;
        case K::Redo: label = "Redo"; action = "win.redo"; break;
        case K::Cut: label = "Cu_t"; action = "win.cut"; break;
        case K::Copy: label = "_Copy"; action = "win.copy"; break;
        case K::Paste: label = "_Paste"; action = "win.paste"; break;
        case K::SelectAll: label = "Select _All"; action = "win.select-all"; break;
      }
      // Underscores in the labels mark the mnemonic access keys.
      g_menu_append(section, label, action.c_str());
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(root, sub.label.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  // Only the root reference is kept; the previous root is released.
  if (menu_model_) g_object_unref(menu_model_);
  menu_model_ = G_MENU_MODEL(root);
  for (auto& [l, w] : windows_) attach_menu(w.get());
  return {};
}

void GtkShell::attach_menu(Window* w) {
  // Without a model no menubar is added.
  if (!menu_model_) return;
  if (w->menubar) gtk_widget_destroy(w->menubar);
  w->menubar = gtk_menu_bar_new_from_model(menu_model_);
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  // The view was packed at the end of the box, so moving the new bar to index 0 puts it above the
  // view.
  gtk_box_reorder_child(GTK_BOX(w->box), w->menubar, 0);
  gtk_widget_show_all(w->menubar);
}

// ---- windows -------------------------------------------------------------------------

WebKitWebView* GtkShell::create_view(bool automation) {
  // Each view gets its own content manager and settings; the local references are released once
  // the view holds them.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // is-controlled-by-automation is set only for views the driver will use.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            ucm, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  // Dark from the first frame, before the page paints.
  GdkRGBA bg{0x0d / 255.0, 0x0d / 255.0, 0x0d / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  return view;
}

Window* GtkShell::create_window(const WindowSpec& spec, WebKitWebView* automation_view) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label = spec.label;
  w->shell = this;
  // Serials start at 1 and only grow, so replies issued for this window never reach a later one
  // with the same label.
  w->serial = next_window_serial_++;
  w->window = GTK_WINDOW(gtk_application_window_new(app_));
  // GTK's own menubar is off; attach_menu packs a GtkMenuBar into box instead.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), FALSE);
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(spec.min_width.value_or(0));
    g.min_height = static_cast<int>(spec.min_height.value_or(0));
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // An explicit position needs both coordinates; otherwise center decides, and with neither GTK
  // places the window.
  if (spec.x && spec.y)
    gtk_window_move(w->window, static_cast<int>(std::lround(*spec.x)), static_cast<int>(std::lround(*spec.y)));
  else if (spec.center)
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // The icon is used only when it is exactly 32×32 RGBA, 4096 bytes with rows of 128 bytes; any
  // other size keeps the default icon.
  if (ctx_.window_icon_rgba.size() == 32 * 32 * 4) {
    GBytes* b = g_bytes_new(ctx_.window_icon_rgba.data(), ctx_.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
    g_bytes_unref(b);
  }

  // Each window binds its own edit actions to its own record, so a shortcut acts on the focused
  // window's view.
  for (const auto& e : kEditActions) {
    GSimpleAction* a = g_simple_action_new(e.name, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(on_edit_action), w);
    g_action_map_add_action(G_ACTION_MAP(w->window), G_ACTION(a));
    g_object_unref(a);
  }

  w->view = automation_view ? automation_view : create_view(false);
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w->view);
  const char* allow[] = {"stemcard://app/*", nullptr};
  std::string script = page_script(key_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The signal detail and the registered handler name are both "stemcard"; they must match for
  // messages to arrive here.
  g_signal_connect(ucm, "script-message-with-reply-received::stemcard", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "stemcard", nullptr);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  // Drag events go only to this window's page.
  w->file_drop = std::make_unique<FileDropTarget>(
      GTK_WIDGET(w->view), [this, w](std::string_view event, const Json& payload) { emit_to(w, event, payload); });

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  attach_menu(w);

  // Order matters: the drop target and every handler holding win are dropped first, then forget
  // frees the record, after which win must not be used.
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     win->file_drop.reset();
                     // Nothing may call back into the record once it is gone.
                     g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(win->view), win);
                     g_signal_handlers_disconnect_by_data(win->view, win);
                     win->shell->forget(win);
                   }),
                   w);
  // open_window and on_activate check that the label is free before calling, and automation labels
  // count upward.
  windows_[spec.label] = std::move(owned);

  // Loading starts only after the script, handlers and drop target are in place, so the first page
  // already has them.
  webkit_web_view_load_uri(w->view, app_url(spec.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return w;
}

// The first request gets the main window's view, if the main window exists. Every later request,
// or one made before the main window exists, opens a new window from the main window's spec with a
// fresh automation view.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  // The first browsing context the driver asks for is the main window's page.
  if (!self->automation_main_handed_out_) {
    if (Window* main = self->find("main")) {
      self->automation_main_handed_out_ = true;
      return main->view;
    }
  }
  WindowSpec spec = self->ctx().main_window;
  spec.label = fmt::format("automation-{}", ++self->automation_windows_);
  Window* w = self->create_window(spec, self->create_view(true));
  return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The driver sees the product name as the application's name.
  webkit_application_info_set_name(info, self->ctx().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

void GtkShell::on_activate(GtkApplication*, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  // Activation can repeat; the main window and the setup hook come only once.
  if (self->find("main")) return;
  // Under automation the main view is made automation-controlled so it can be handed to the
  // driver.
  WebKitWebView* view = self->hooks_.automation ? self->create_view(true) : nullptr;
  self->create_window(self->ctx_.main_window, view);
  if (self->hooks_.setup) {
    std::string err = self->hooks_.setup(*self);
    // A setup error ends the program through panic.
    if (!err.empty()) panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", err));
  }
}

int GtkShell::run() {
  // Without a display the program stops here.
  if (!gtk_init_check(nullptr, nullptr)) panic("Error while running Stemcard: failed to open the display");
  // No application id: every start is a process and a window of its own.
  app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer a) {
                     g_application_quit(G_APPLICATION(a));
                   }),
                   app_);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
  // A termination signal ends the program the way File > Quit does, so the program's way
  // out (stopping jobs, ending their children) runs for it too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer a) -> gboolean {
      g_application_quit(G_APPLICATION(a));
      // G_SOURCE_CONTINUE keeps the handler installed, so a repeated signal quits again.
      return G_SOURCE_CONTINUE;
    }, app_);
  // Its string parameter is the Custom item's id, set in set_menu.
  GSimpleAction* item = g_simple_action_new("menu-item", G_VARIANT_TYPE_STRING);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* v, gpointer s) {
                     static_cast<GtkShell*>(s)->run_menu_item(g_variant_get_string(v, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(item));
  g_object_unref(item);
  struct Accel {
    const char* action;
    const char* accel;
  } accels[] = {{"win.undo", "<Control>z"}, {"win.redo", "<Control>y"},  {"win.cut", "<Control>x"},
                {"win.copy", "<Control>c"}, {"win.paste", "<Control>v"}, {"win.select-all", "<Control>a"}};
  // Shortcuts for the per-window edit actions; "win." resolves against the focused window's action
  // map.
  for (const auto& a : accels) {
    const char* list[] = {a.accel, nullptr};
    gtk_application_set_accels_for_action(app_, a.action, list);
  }

  web_context_ = webkit_web_context_new();
  // Every view shares this context, so one scheme handler serves all windows.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  // The app scheme is marked secure and CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  // Automation is allowed only under the automation hook.
  if (hooks_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Blocks until the application quits, then returns its exit code to run_shell's caller.
  int code = g_application_run(G_APPLICATION(app_), 0, nullptr);
  return code;
}

}  // namespace

int run_shell(const AppContext& context, ShellHooks hooks) {
  // Lives for the process: jobs and the main-thread queue refer to it until _exit.
  auto* shell = new GtkShell(context, std::move(hooks));
  return shell->run();
}

}  // namespace stemcard
