/*
 * Turns drags of URI lists coming from other programs into page events for one widget. The first
 * motion claims the drag and requests its data; when that arrives, drag-enter goes out with the
 * local paths, and later motion sends drag-over with the position. A drop requests the data again,
 * and its arrival sends drag-drop and finishes the drag. GTK signals leave before drop, so leave
 * only schedules an idle check that sends drag-leave unless a drop has started by then.
 */
#include "shell/gtk_drag_drop.h"

#include <string>
#include <vector>

namespace stemcard {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* context) {
  // Drags that start inside our own windows (a link dragged within the page) stay WebKit's.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  return false;
}

Json position_json(double x, double y) {
  Json p = Json::object();
  p["x"] = x;
  p["y"] = y;
  return p;
}

}  // namespace

// All four handlers get this object as data, so the destructor disconnects them in one call.
FileDropTarget::FileDropTarget(GtkWidget* widget, Emit emit) : widget_(widget), emit_(std::move(emit)) {
  g_signal_connect(widget_, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(widget_, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(widget_, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(widget_, "drag-data-received", G_CALLBACK(on_data), this);
}

FileDropTarget::~FileDropTarget() {
  // A pending leave check would otherwise run on a freed object.
  if (leave_idle_) g_source_remove(leave_idle_);
  g_signal_handlers_disconnect_by_data(widget_, this);
}

gboolean FileDropTarget::leave_after_drop_chance(gpointer p) {
  auto* self = static_cast<FileDropTarget*>(p);
  self->leave_idle_ = 0;
  // dropping_ means on_drop ran after the leave, so the drop event replaces drag-leave.
  if (self->active_ && !self->dropping_) {
    self->active_ = false;
    self->emit_("stemcard://drag-leave", nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean FileDropTarget::on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer p) {
  auto* self = static_cast<FileDropTarget*>(p);
  if (!offers_uris(context)) return FALSE;  // text and other drags stay WebKit's
  // Motion after a leave means the pointer came back, so the pending leave is cancelled.
  if (self->leave_idle_) {
    g_source_remove(self->leave_idle_);
    self->leave_idle_ = 0;
  }
  self->x_ = x;
  self->y_ = y;
  if (!self->active_) {
    // First motion of a drag: the state resets and the URI list is requested; has_paths_ stays
    // false until it arrives, so no drag-over goes out before drag-enter.
    self->active_ = true;
    self->dropping_ = false;
    self->has_paths_ = false;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);  // drag-enter follows with the paths
  } else if (self->has_paths_) {
    Json payload = Json::object();
    payload["position"] = position_json(x, y);
    self->emit_("stemcard://drag-over", payload);
  }
  // Always offers copy; stopping emission keeps WebKit's own drag handling out of file drags.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void FileDropTarget::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer p) {
  auto* self = static_cast<FileDropTarget*>(p);
  if (!self->active_) return;
  // GTK sends leave before drop: decide after the drop had its chance.
  if (!self->leave_idle_) self->leave_idle_ = g_idle_add(leave_after_drop_chance, self);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean FileDropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto* self = static_cast<FileDropTarget*>(p);
  if (!offers_uris(context)) return FALSE;
  self->dropping_ = true;
  self->x_ = x;
  self->y_ = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void FileDropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                             guint time, gpointer p) {
  auto* self = static_cast<FileDropTarget*>(p);
  // Data for another target, or data arriving after the drag has ended, is ignored.
  if (gtk_selection_data_get_target(data) != uri_list_atom() || !self->active_) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // URIs that are not local file URIs give no file name and are left out, so paths can be
      // empty.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  Json payload = Json::object();
  payload["paths"] = paths;
  payload["position"] = position_json(self->x_, self->y_);
  // Clearing active_ and the pending leave ends the drag, so the next motion starts a new one.
  if (self->dropping_) {
    self->active_ = false;
    self->dropping_ = false;
    if (self->leave_idle_) {
      g_source_remove(self->leave_idle_);
      self->leave_idle_ = 0;
    }
    self->emit_("stemcard://drag-drop", payload);
    // Reports success without asking the source to delete anything.
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else if (!self->has_paths_) {
    self->has_paths_ = true;
    self->emit_("stemcard://drag-enter", payload);
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace stemcard
