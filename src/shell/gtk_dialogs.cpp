/*
 * Shows GTK's native file chooser and message dialog for a page call and answers the call's reply
 * from the dialog's response signal. Each show function copies the reply handle into a heap
 * DialogCall passed as signal data. The response handler takes ownership of it, builds the JSON
 * answer, replies and releases the dialog. The file chooser is set up from the call's arguments:
 * action, title, multiple selection, overwrite confirmation, starting folder and name, and
 * extension filters.
 */
#include "shell/gtk_dialogs.h"

#include <filesystem>

#include <fmt/format.h>

#include "util/json.h"

namespace stemcard {

namespace {

// multiple selects an array answer, confirm a boolean one; neither is set for the other dialog
// kind.
struct DialogCall {
  std::shared_ptr<ReplyHandle> reply;
  bool multiple = false;
  bool confirm = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  // Taking ownership frees the record when this handler returns.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
  Json result = nullptr;
  // Cancel or close answers null, still as a success, so the page sees a null result rather than
  // an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        // File names are file-system bytes, not necessarily UTF-8; lossy_utf8 turns them into
        // valid JSON strings. Each element and the list itself are freed here.
        result.push_back(lossy_utf8(static_cast<char*>(l->data)));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
      result = lossy_utf8(f);
      g_free(f);
    }
  }
  call->reply->reply(true, dump_json(result));
  // Drops the reference returned by gtk_file_chooser_native_new.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
  Json result = nullptr;
  // With OK/Cancel buttons only OK answers true, so closing the window answers false; a plain OK
  // dialog always answers null.
  if (call->confirm) result = response == GTK_RESPONSE_OK;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->reply->reply(true, dump_json(result));
}

// Case-insensitive pattern: "csv" → "*.[cC][sS][vV]".
std::string extension_pattern(const std::string& ext) {
  // "*" stays a bare wildcard that matches every file name, with or without a dot.
  if (ext == "*") return "*";
  std::string pat = "*.";
  for (char c : ext) {
    // Only ASCII letters get a bracket pair; digits and punctuation pass through, so "mp3" gives
    // "*.[mM][pP]3".
    if (g_ascii_isalpha(c))
      pat += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
    else
      pat += c;
  }
  return pat;
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
  // Filters are optional; a malformed shape is ignored rather than failing the call.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    // A filter without a name gets an empty label, and one without usable extensions is still
    // added, matching nothing.
    gtk_file_filter_set_name(filter, arg_text(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

void show_file_dialog(const BuiltinCall& call, bool save) {
  const Json& args = call.args;
  // Folder and multiple selection exist only for open dialogs; a save dialog ignores both flags.
  bool directory = !save && arg_flag(args, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = arg_text(args, "title");
  // An empty title lets GTK pick its default; a null call.window leaves the dialog without a
  // parent.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), call.window,
                                                             action, save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  bool multiple = !save && arg_flag(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = arg_text(args, "defaultPath");
  // An existing folder becomes the start folder. Otherwise the path is taken as a file: its parent
  // opens if it exists, and a save dialog also prefills the name, so "/tmp/out/mix.csv" starts in
  // "/tmp/out" with "mix.csv".
  if (!def.empty()) {
    if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else {
      std::filesystem::path d(def);
      if (d.has_parent_path() && g_file_test(d.parent_path().c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, d.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, d.filename().c_str());
    }
  }
  add_filters(chooser, args);
  // Freed by on_file_dialog_response.
  auto* pending = new DialogCall{call.reply, multiple, false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(const BuiltinCall& call) {
  const Json& args = call.args;
  std::string kind = arg_text(args, "kind");
  // Any other kind, a missing one included, shows an information dialog.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  bool confirm = arg_text(args, "buttons") == "OkCancel";
  // The message is the argument of "%s", so percent signs in it are shown literally.
  GtkWidget* dialog = gtk_message_dialog_new(call.window,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             arg_text(args, "message").c_str());
  std::string title = arg_text(args, "title");
  // Without a title the product name is used.
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? call.app.product_name.c_str() : title.c_str());
  auto* pending = new DialogCall{call.reply, false, confirm};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace stemcard
