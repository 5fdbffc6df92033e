// A GTK dialog answered through its response signal: the main loop keeps running while it is
// open (gtk_dialog_run would run a nested one, in which hotkeys, timers and queued results
// run in the middle of the caller).
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace corvane::app::linux_desktop {

// Calls `done` once with the dialog and its response, then destroys the dialog. A dialog
// destroyed without a response never calls `done`. Main thread.
inline void on_dialog_response(GtkWidget* dialog, std::function<void(GtkDialog*, int)> done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& pending = *static_cast<std::function<void(GtkDialog*, int)>*>(data);
        if (!pending) return;
        auto once = std::move(pending);
        pending = nullptr;
        try {
          once(d, response);
        } catch (...) {
          // A GTK signal is a C boundary: the answer is dropped.
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new std::function<void(GtkDialog*, int)>(std::move(done)),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(data); },
      GConnectFlags(0));
}

}  // namespace corvane::app::linux_desktop
