#pragma once
// Files dragged onto a webview from outside the program. WebKit's DOM File objects carry
// no path, so the shell reads the URI list itself and sends the page "stemcard://drag-enter",
// "-over", "-drop" and "-leave". Text and other drags, and drags that start inside our
// own windows, stay WebKit's. GTK layer; main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "util/json.h"

namespace stemcard {

class FileDropTarget {
 public:
  using Emit = std::function<void(std::string_view event, const Json& payload)>;
  // Hooks the widget's drag signals; the widget must outlive this object.
  FileDropTarget(GtkWidget* widget, Emit emit);
  ~FileDropTarget();
  FileDropTarget(const FileDropTarget&) = delete;
  FileDropTarget& operator=(const FileDropTarget&) = delete;

 private:
  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p);
  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer p);
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p);
  static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint info,
                      guint time, gpointer p);
  static gboolean leave_after_drop_chance(gpointer p);

  GtkWidget* widget_;
  Emit emit_;
  bool active_ = false;
  bool dropping_ = false;
  bool has_paths_ = false;
  guint leave_idle_ = 0;
  double x_ = 0, y_ = 0;
};

}  // namespace stemcard
